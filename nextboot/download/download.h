#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/http/status.h"
#include "nextboot/v1.h"

namespace nextboot {

// Downloads `url` (HEAD, then GET) into the existing empty file `path`,
// verifying the file spec's "sha256" when present. `timeout` <= 0 means none.
// Logs "Download from: URL", progress every five seconds, then "Download
// saved to: PATH" or "Download failed: ERROR". A bad "sha256" fails before
// any request or log line. On failure the file may stay, empty or partly
// written (except after "checksum mismatch", which removes it); the caller
// removes it.
Error fileDownload(const std::string& path, const std::string& url, const FileSpec* spec,
                   Clock::duration timeout);

// Downloads `url` into a new "getdownload-" temporary file. On success
// `*fd` is open for reading at its start and `*path` names the file; the
// caller closes and removes it. On failure no file remains.
Error getDownload(const std::string& url, Clock::duration timeout, int* fd, std::string* path);

// The "User-Agent" of every download request.
inline constexpr const char* kDownloadUserAgent = "zelvo-download";

// The state one transfer shares between the thread that copies the body
// and the thread that watches it. The counters are written by the copy
// and read by the watcher; the outcome is set once, by complete(), and
// read only after it.
class TransferProgress {
 public:
  std::atomic<int64_t> bytesCompleted{0};
  std::atomic<int64_t> totalSize{-1};  // -1 while unknown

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

// Parses an HTTP date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT")
// into seconds and nanoseconds since the epoch; other forms give nothing.
std::optional<std::timespec> parseHttpDate(std::string_view text);

}  // namespace nextboot
