#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"

// The progress of one download, shared between the thread that copies the
// body and the thread that watches it, and the watcher's log lines.
namespace nextboot {

// The counters are written by the copy and read by the watcher; the
// outcome is set once, by complete(), and read only after it.
class TransferProgress {
 public:
  std::atomic<int64_t> bytesCompleted{0};  // bytes written to the file
  std::atomic<int64_t> totalSize{-1};      // -1 while unknown

  // Records the outcome and fires the completion signal. Call once.
  void complete(Error err, std::string filename);
  // Waits for the completion signal until `until`; true once it fired.
  bool waitUntil(Clock::time_point until);
  bool done();

  // Valid after the completion signal.
  const Error& error() const { return err_; }
  const std::string& filename() const { return filename_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::string filename_;
};

// Logs "  transferred CUR / TOTAL bytes (P%) at R Mbps" every `period`
// (at least one second) until `t` completes. The rate is taken over the
// nominal period. A transfer that completes within the first period logs
// nothing.
void watchDownload(TransferProgress& t, Clock::duration period);

}  // namespace nextboot
