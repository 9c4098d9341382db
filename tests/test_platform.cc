#include "tests/test_platform.h"

#include <utility>

namespace testutil {

void TestPlatform::writeLog(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(logMu_);
    log_.append(line);
  }
  Platform::writeLog(line);
}

std::string TestPlatform::logged() const {
  std::lock_guard<std::mutex> lock(logMu_);
  return log_;
}

std::string TestPlatform::takeLog() {
  std::lock_guard<std::mutex> lock(logMu_);
  return std::exchange(log_, {});
}

void TestPlatform::writeOutput(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(logMu_);
    output_.append(text);
  }
  Platform::writeOutput(text);
}

std::string TestPlatform::output() const {
  std::lock_guard<std::mutex> lock(logMu_);
  return output_;
}

std::string TestPlatform::takeOutput() {
  std::lock_guard<std::mutex> lock(logMu_);
  return std::exchange(output_, {});
}

bool FakeClockPlatform::waitUntil(nextboot::Completion& c, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waits_;
  waiting_ = true;
  // The completion has a lock of its own: look at it in short real steps.
  for (;;) {
    seen_ = now_;
    cv_.notify_all();
    if (c.fired() || now_ >= until) break;
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  waiting_ = false;
  cv_.notify_all();
  return c.fired();
}

void FakeClockPlatform::advance(Clock::duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Wait for a waiter to be there, so that the step is seen by it...
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
  const long before = waits_;
  now_ += d;
  cv_.notify_all();
  // ... and until it has looked at the new time and waits again.
  cv_.wait_for(lock, std::chrono::seconds(10),
               [&] { return waiting_ && (waits_ > before || seen_ == now_); });
}

}  // namespace testutil
