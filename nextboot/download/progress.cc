/*
 * Lets one thread publish the end of a transfer while another waits for it and logs progress.
 * complete() stores the outcome under the mutex before raising done_, so a thread that has seen
 * waitUntil() or done() return true may read it without the lock. watchDownload() uses the timed
 * wait as its ticker: a timeout logs a line, completion ends the loop.
 */
#include "nextboot/download/progress.h"

#include "nextboot/base/log.h"

namespace nextboot {

void TransferProgress::complete(Error err, std::string filename) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
    filename_ = std::move(filename);
    done_ = true;
  }
  cv_.notify_all();
}

bool TransferProgress::waitUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, until, [this] { return done_; });
}

bool TransferProgress::done() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

void watchDownload(TransferProgress& t, Clock::duration period) {
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  const double wholeSeconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  int64_t previous = t.bytesCompleted.load();
  Clock::time_point tick = Clock::now() + period;
  while (!t.waitUntil(tick)) {
    // Ticks missed while the log was slow are dropped, not bunched.
    Clock::time_point now = Clock::now();
    tick += period;
    // With a 1 s period, a tick due at 5 s and a clock at 7.3 s, the next tick is 8.3 s.
    if (tick <= now) tick = now + period;
    int64_t current = t.bytesCompleted.load();
    int64_t total = t.totalSize.load();
    // An unknown (-1) or zero total shows as 0%, which also avoids dividing by zero.
    double percent =
        total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100 : 0;
    double rate = static_cast<double>(current - previous) / 1000000 / wholeSeconds;
    try {
      logf("  transferred {} / {} bytes ({:.2f}%) at {:.2f} Mbps", current, total, percent, rate);
    } catch (...) {
      // A progress line that cannot be formatted is not worth a failure.
    }
    previous = current;
  }
}

}  // namespace nextboot
