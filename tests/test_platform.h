#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/platform.h"

namespace testutil {

// A platform for tests: the host's clock, the limits the test gives, and a
// reboot that only counts. Log lines and the output go to standard error
// and output as on the host and are kept, so that a test reads what was
// logged from logged() and what was written from output().
class TestPlatform : public nextboot::Platform {
 public:
  explicit TestPlatform(nextboot::Limits limits = {}) : Platform(limits) {}
  void reboot() override { ++reboots; }
  void writeLog(std::string_view line) override;
  void writeOutput(std::string_view text) override;

  // Every line logged since the start or the last takeLog(), in order.
  std::string logged() const;
  // The same, and forgets it.
  std::string takeLog();
  // Everything written to the output since the start or the last
  // takeOutput(), in order; and the same, forgetting it.
  std::string output() const;
  std::string takeOutput();

  std::atomic<int> reboots{0};

 private:
  mutable std::mutex logMu_;
  std::string log_;
  std::string output_;
};

// A clock that stands still until the test moves it. Sleeps move it at
// once; waits end when their completion fires or the clock has been moved
// to their end. advance() returns once the waiter has seen the new time
// and waits again (or has stopped waiting for good).
class FakeClockPlatform : public TestPlatform {
 public:
  using Clock = nextboot::Clock;
  explicit FakeClockPlatform(nextboot::Limits limits = {}) : TestPlatform(limits) {}

  Clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void sleep(Clock::duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    sleeps_.push_back(d);
  }
  bool waitUntil(nextboot::Completion& c, Clock::time_point until) override;

  // Moves the clock on by `d` and lets the waiter, if any, see it.
  void advance(Clock::duration d);
  // The durations slept so far.
  std::vector<Clock::duration> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  std::vector<Clock::duration> sleeps_;
  Clock::time_point seen_;  // the time the waiter last looked at
  long waits_ = 0;          // waits begun so far
  bool waiting_ = false;
};

}  // namespace testutil
