#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/zelvo_client/flags.h"
#include "nextboot/base/deadline.h"
#include "nextboot/v1.h"

namespace zelvo {

// How long failed attempts are retried, and the pause between them.
inline constexpr nextboot::Clock::duration kRetryWindow = std::chrono::hours(6);
inline constexpr nextboot::Clock::duration kRetryPause = std::chrono::seconds(60);

// What the run loop needs from the outside world; tests replace these.
struct Seams {
  nextboot::Clock::duration retryWindow = kRetryWindow;
  nextboot::Clock::duration retryPause = kRetryPause;
  std::function<nextboot::Clock::time_point()> now = [] { return nextboot::Clock::now(); };
  std::function<void(nextboot::Clock::duration)> sleep;  // defaults to a blocking sleep
  std::function<void()> reboot;                          // defaults to the real reboot
};

// Reads the kernel command line file into `config` and runs attempts until
// one succeeds, retries are off or the window has passed; after a final
// failure it requests the reboot. Returns the exit status: 0, or 1 when the
// kernel command line file cannot be read.
int supervise(const Options& options, nextboot::Config& config, const Seams& seams);

// The whole program: options, then supervise().
int clientMain(const std::vector<std::string>& args, const Seams& seams = Seams{});

}  // namespace zelvo
