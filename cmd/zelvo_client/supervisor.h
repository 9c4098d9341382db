#pragma once

#include <string>
#include <vector>

#include "cmd/zelvo_client/flags.h"
#include "nextboot/base/platform.h"
#include "nextboot/v1.h"

namespace zelvo_client {

// Reads the kernel command line file into `config` and runs attempts until
// one succeeds, retries are off or the retry window of `platform` has
// passed, pausing its retry pause between them; after a final failure it
// requests the platform's reboot. Returns the exit status: 0, or 1 when
// the kernel command line file cannot be read.
int supervise(const Options& options, nextboot::Config& config, nextboot::Platform& platform);

// The whole program on `platform`: options, then supervise().
int clientMain(const std::vector<std::string>& args, nextboot::Platform& platform);

// clientMain() as main() runs it, before anything else opens a file:
// descriptors 0 to 2 open (the null device on any that was closed),
// SIGPIPE ignored, and anything thrown turned into a last log line and
// status 1.
int runClient(int argc, char** argv, nextboot::Platform& platform);

}  // namespace zelvo_client
