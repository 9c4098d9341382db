#pragma once

#include <chrono>

namespace nextboot {

using Clock = std::chrono::steady_clock;
// A point on the monotonic clock after which an operation fails with
// "context deadline exceeded". Deadline::max() means none.
using Deadline = Clock::time_point;

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

inline Deadline deadlineAfter(Clock::duration d) { return Clock::now() + d; }
inline bool passed(Deadline d) { return Clock::now() >= d; }

// The time limits of the client. Tests shorten them; nothing else does.
struct Limits {
  Clock::duration serverExchange = std::chrono::minutes(10);  // action POST, chain GET, report
  Clock::duration fileDownload = std::chrono::hours(2);
  Clock::duration command = std::chrono::hours(2);
};
Limits& limits();

}  // namespace nextboot
