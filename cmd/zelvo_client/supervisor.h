#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/zelvo_client/flags.h"
#include "nextboot/deadline.h"
#include "nextboot/v1.h"

namespace zelvo {

// What the run loop needs from the outside world; tests replace these.
struct Seams {
  std::function<nextboot::Clock::time_point()> now = [] { return nextboot::Clock::now(); };
  std::function<void(nextboot::Clock::duration)> sleep;  // defaults to a blocking sleep
  std::function<void()> reboot;                          // defaults to the real reboot
};

// How long failed attempts are retried, and the pause between them.
inline constexpr auto kRetryWindow = std::chrono::hours(6);
inline constexpr auto kRetryPause = std::chrono::seconds(60);

// Reads the kernel command line file into `config` and runs attempts until
// one succeeds, retries are off or the window has passed; after a final
// failure it requests the reboot. Returns the exit status: 0, or 1 when the
// kernel command line file cannot be read.
int supervise(const Options& options, nextboot::Config& config, const Seams& seams);

// The whole program: options, then supervise() with the real world.
int clientMain(const std::vector<std::string>& args);

}  // namespace zelvo
