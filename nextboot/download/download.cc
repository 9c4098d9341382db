#include "nextboot/download/download.h"

#include <optional>
#include <thread>

#include "nextboot/base/hex.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/download/internal/download_task.h"
#include "nextboot/download/internal/progress.h"
#include "nextboot/download/tempfile.h"
#include "nextboot/http/url.h"
#include "util/fd.h"

namespace nextboot::download {
namespace {

// A download whose body may not pass `maxBytes` (0: no bound).
Error boundedDownload(Platform& platform, const std::string& path, const std::string& url,
                      const std::string* sha256, Clock::duration timeout, uint64_t maxBytes,
                      const Error& tooLarge) {
  http::ParsedURL parsed;
  if (Error err = http::parseURL(url, &parsed)) return err;
  Deadline deadline = timeout > Clock::duration::zero() ? deadlineAfter(timeout) : Deadline::max();
  std::optional<std::string> digest;
  if (sha256) {
    std::string bytes;
    if (Error err = hexDecode(*sha256, &bytes)) return err;
    digest = std::move(bytes);
  }
  platform.logf("Download from: {}", maskPassword(parsed.display()));

  DownloadTask task(path, url, deadline, std::move(digest), maxBytes, tooLarge);
  {
    // Joined on every way out, so the copy never outlives the task.
    std::jthread copier;
    if (Error err = task.prepare()) {
      task.finish(std::move(err));
    } else {
      try {
        copier = std::jthread([&task] { task.run(); });
      } catch (...) {
        task.run();  // no thread to be had: copy here, unwatched
      }
    }
    watchDownload(platform, task.progress, platform.limits().progressPeriod);
  }

  const Error& err = task.progress.error();
  if (err) {
    platform.logf("Download failed: {}", err.text());
    return err;
  }
  platform.logf("Download saved to: {}", task.progress.filename());
  return {};
}

}  // namespace

Error fileDownload(Platform& platform, const std::string& path, const std::string& url,
                   const std::string* sha256, Clock::duration timeout) {
  return boundedDownload(platform, path, url, sha256, timeout, 0, Error());
}

Error getDownload(Platform& platform, const std::string& url, Clock::duration timeout,
                  uint64_t maxBytes, const Error& tooLarge, TempFile* out) {
  *out = TempFile();
  TempFile file;
  if (Error err = createTemp("getdownload-", &file)) return err;
  // A body larger than the caller takes is cut off here, before it can
  // fill the temporary directory. A failed download's file goes with `file`.
  if (Error err =
          boundedDownload(platform, file.path(), url, nullptr, timeout, maxBytes, tooLarge)) {
    return err;
  }
  // The download wrote through a descriptor of its own; this one still
  // stands at the start.
  *out = std::move(file);
  return {};
}

}  // namespace nextboot::download
