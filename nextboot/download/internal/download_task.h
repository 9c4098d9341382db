#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/download/internal/progress.h"
#include "nextboot/http/client.h"
#include "util/fd.h"

// One download, step by step: the requests and the opening of the file on
// the caller's thread (prepare), then the copy, the finishing and the
// digest check on a background thread (run), which ends by firing the
// completion signal of `progress`.
namespace nextboot::download {

// The "User-Agent" of every download request.
inline constexpr const char* kDownloadUserAgent = "zelvo-download";

class DownloadTask {
 public:
  // `digest`: the expected SHA-256 digest, when one is to be checked (a
  // mismatch removes the file). `maxBytes`: the most the body may bring
  // (0: no bound); a longer one fails with `tooLarge`.
  DownloadTask(std::string path, std::string url, Deadline deadline,
               std::optional<std::string> digest, uint64_t maxBytes, Error tooLarge);

  TransferProgress progress;

  // The HEAD request, the GET request, and the destination opened for
  // writing. On error nothing more is to be done but finish().
  Error prepare();
  // Copies, finishes and verifies, then fires the completion signal.
  void run() noexcept;
  // Releases the file and the reply, then fires the completion signal.
  void finish(Error err);

 private:
  Error sendRequests();
  Error openDestination();
  Error copyAndVerify();
  // Closes the file and gives it the reply's Last-Modified time.
  Error closeFile();

  const std::string path_;
  const std::string url_;
  const Deadline deadline_;
  const std::optional<std::string> digest_;
  const uint64_t maxBytes_;
  const Error tooLarge_;
  // Set when the copy no longer wants the body; ends a read in progress.
  // Declared before the reply, whose body looks at it, so it outlives it.
  std::atomic<bool> stopReading_{false};
  http::Response get_;
  util::UniqueFd file_;
};

}  // namespace nextboot::download
