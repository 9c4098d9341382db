#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "nextboot/base/deadline.h"
#include "util/must.h"

namespace nextboot {

// The time limits of the client.
struct Limits {
  Clock::duration serverExchange = std::chrono::minutes(10);  // action POST, chain GET, report
  Clock::duration fileDownload = std::chrono::hours(2);
  Clock::duration command = std::chrono::hours(2);
  Clock::duration retryPause = std::chrono::seconds(60);
  Clock::duration retryWindow = std::chrono::hours(6);
  Clock::duration progressPeriod = std::chrono::seconds(5);  // between download progress lines
};

// A signal that fires once and can be waited for.
class Completion {
 public:
  void fire();
  bool fired();
  // Waits on the monotonic clock until the signal fires (true) or `until`
  // has come (false).
  bool waitUntil(Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The outside world as the client sees it: the clock and its timers, where
// log lines and the output go, the time limits and the reboot. main.cc builds the one of
// the running client, the only one whose reboot reaches the machine; tests
// build their own. Every method may be called from any thread.
class Platform : public util::FatalOutput {
 public:
  explicit Platform(Limits limits = {}) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // The monotonic clock and a blocking sleep on it.
  virtual Clock::time_point now() const { return Clock::now(); }
  virtual void sleep(Clock::duration d);
  // Waits until `c` fires (true) or this clock reaches `until` (false).
  virtual bool waitUntil(Completion& c, Clock::time_point until) { return c.waitUntil(until); }

  // Writes a finished log line (prefix, message and newline) in one piece;
  // standard error by default.
  virtual void writeLog(std::string_view line);

  // Writes `text` to the client's output in one piece; standard output by
  // default.
  virtual void writeOutput(std::string_view text);

  // Reboots the machine at once; returns only when the request went out,
  // and ends the process with status 1 when it failed.
  virtual void reboot() = 0;

  // Ends the process (std::exit by default).
  void exitProcess(int status) override;

  // One log line: local "YYYY/MM/DD HH:MM:SS ", the message, and a newline
  // unless the message already ends in one.
  void logMessage(std::string_view message) override;
  void log(std::string_view message) { logMessage(message); }
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    logMessage(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Limits limits_;
};

// The host's clock and standard error with the standard limits, for code
// that is handed no platform (a Config made without one). It cannot
// reboot: its reboot() aborts the process, so a caller that forgot to
// pass its own platform fails loudly instead of reaching the machine.
Platform& hostPlatform();

}  // namespace nextboot
