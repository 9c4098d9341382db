#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/http/status.h"

namespace nextboot {

// Downloads `url` (HEAD, then GET) into the existing empty file `path`,
// verifying the digest given as hexadecimal text in `*sha256`, if any. `timeout` <= 0 means none.
// Logs through `platform` "Download from: URL", progress every progress
// period of its limits (five seconds in the client), then "Download
// saved to: PATH" or "Download failed: ERROR". A bad digest text fails before
// any request or log line. On failure the file may stay, empty or partly
// written (except after "checksum mismatch", which removes it); the caller
// removes it.
Error fileDownload(const Platform& platform, const std::string& path, const std::string& url,
                   const std::string* sha256, Clock::duration timeout);

// Downloads `url` into a new "getdownload-" temporary file, refusing a
// body longer than `maxBytes` with `tooLarge`. On success
// `*fd` is open for reading at its start and `*path` names the file; the
// caller closes and removes it. On failure no file remains.
Error getDownload(const Platform& platform, const std::string& url, Clock::duration timeout,
                  uint64_t maxBytes, const Error& tooLarge, int* fd, std::string* path);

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
void watchDownload(const Platform& platform, TransferProgress& t, Clock::duration period);

// Parses an HTTP date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT")
// into seconds and nanoseconds since the epoch; other forms give nothing.
std::optional<std::timespec> parseHttpDate(std::string_view text);

}  // namespace nextboot
