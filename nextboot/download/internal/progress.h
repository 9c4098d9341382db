#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"

// The progress of one download, shared between the thread that copies the
// body and the thread that watches it, and the watcher's log lines.
namespace nextboot::download {

// The counters are written by the copy and read by the watcher; the
// outcome is set once, by complete(), and read only after it.
class TransferProgress {
 public:
  std::atomic<int64_t> bytesCompleted{0};  // bytes written to the file
  std::atomic<int64_t> totalSize{-1};      // -1 while unknown

  // Records the outcome and fires the completion signal. Call once.
  void complete(Error err, std::string filename);
  // The completion signal.
  Completion& completion() { return done_; }
  bool done() { return done_.fired(); }

  // Valid after the completion signal.
  const Error& error() const { return err_; }
  const std::string& filename() const { return filename_; }

 private:
  Completion done_;
  Error err_;
  std::string filename_;
};

// Logs "  transferred CUR / TOTAL bytes (P%) at R Mbps" every `period`
// (at least one second) of `platform`'s clock until `t` completes, through
// its log. The rate is taken over the nominal period. A transfer that
// completes within the first period logs nothing.
void watchDownload(Platform& platform, TransferProgress& t, Clock::duration period);

}  // namespace nextboot::download
