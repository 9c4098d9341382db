#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "nextboot/base/platform.h"

namespace testutil {

// A platform for tests: the host's clock and standard error, the limits
// the test gives, and a reboot that only counts.
class TestPlatform : public nextboot::Platform {
 public:
  explicit TestPlatform(nextboot::Limits limits = {}) : Platform(limits) {}
  void reboot() const override { ++reboots; }
  mutable std::atomic<int> reboots{0};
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
  void sleep(Clock::duration d) const override {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    sleeps_.push_back(d);
  }
  bool waitUntil(nextboot::Completion& c, Clock::time_point until) const override;

  // Moves the clock on by `d` and lets the waiter, if any, see it.
  void advance(Clock::duration d);
  // The durations slept so far.
  std::vector<Clock::duration> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  mutable std::vector<Clock::duration> sleeps_;
  mutable Clock::time_point seen_;  // the time the waiter last looked at
  mutable long waits_ = 0;          // waits begun so far
  mutable bool waiting_ = false;
};

}  // namespace testutil
