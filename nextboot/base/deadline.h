#pragma once

#include <chrono>

namespace nextboot {

using Clock = std::chrono::steady_clock;
// A point on the monotonic clock after which an operation fails with
// "context deadline exceeded". Deadline::max() means none.
using Deadline = Clock::time_point;

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// The real monotonic clock, not the platform's: poll, waitid and libcurl
// wait for deadlines in the kernel, which knows no other clock.
inline Deadline deadlineAfter(Clock::duration d) { return Clock::now() + d; }
inline bool passed(Deadline d) { return Clock::now() >= d; }

}  // namespace nextboot
