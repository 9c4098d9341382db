#include "nextboot/download/internal/progress.h"

namespace nextboot::download {

void TransferProgress::complete(Error err, std::string filename) {
  // Written before the signal fires and read only after it.
  err_ = std::move(err);
  filename_ = std::move(filename);
  done_.fire();
}

void watchDownload(Platform& platform, TransferProgress& t, Clock::duration period) {
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  const double wholeSeconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  int64_t previous = t.bytesCompleted.load();
  Clock::time_point tick = platform.now() + period;
  while (!platform.waitUntil(t.completion(), tick)) {
    // Ticks missed while the log was slow are dropped, not bunched.
    Clock::time_point now = platform.now();
    tick += period;
    if (tick <= now) tick = now + period;
    int64_t current = t.bytesCompleted.load();
    int64_t total = t.totalSize.load();
    double percent =
        total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100 : 0;
    double rate = static_cast<double>(current - previous) / 1000000 / wholeSeconds;
    try {
      platform.logf("  transferred {} / {} bytes ({:.2f}%) at {:.2f} Mbps", current, total, percent,
                    rate);
    } catch (...) {
      // A progress line that cannot be formatted is not worth a failure.
    }
    previous = current;
  }
}

}  // namespace nextboot::download
