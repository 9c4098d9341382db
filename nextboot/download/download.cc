#include "nextboot/download/download.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "nextboot/base/hex.h"
#include "nextboot/base/log.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/download/fd.h"
#include "nextboot/download/tempfile.h"
#include "nextboot/download/transfer.h"
#include "nextboot/http/url.h"

namespace nextboot {
namespace {

constexpr auto kProgressPeriod = std::chrono::seconds(5);

// A download whose body may not pass `maxBytes` (0: no bound).
Error boundedDownload(const std::string& path, const std::string& url, const FileSpec* spec,
                      Clock::duration timeout, uint64_t maxBytes) {
  http::ParsedURL parsed;
  if (Error err = http::parseURL(url, &parsed)) return err;
  Deadline deadline = timeout > Clock::duration::zero() ? deadlineAfter(timeout) : Deadline::max();
  std::optional<std::string> digest;
  if (spec) {
    if (auto it = spec->find("sha256"); it != spec->end()) {
      std::string bytes;
      if (Error err = hexDecode(it->second, &bytes)) return err;
      digest = std::move(bytes);
    }
  }
  logf("Download from: {}", maskPassword(parsed.display()));

  Transfer transfer(path, url, deadline, std::move(digest), maxBytes);
  {
    // Joined on every way out, so the copy never outlives the transfer.
    struct Joiner {
      std::thread t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } copier;
    if (Error err = transfer.prepare()) {
      transfer.finish(std::move(err));
    } else {
      try {
        copier.t = std::thread([&transfer] { transfer.run(); });
      } catch (...) {
        transfer.run();  // no thread to be had: copy here, unwatched
      }
    }
    watchDownload(transfer.progress, kProgressPeriod);
  }

  const Error& err = transfer.progress.error();
  if (err) {
    logf("Download failed: {}", err.text());
    return err;
  }
  logf("Download saved to: {}", transfer.progress.filename());
  return {};
}

}  // namespace

Error fileDownload(const std::string& path, const std::string& url, const FileSpec* spec,
                   Clock::duration timeout) {
  return boundedDownload(path, url, spec, timeout, 0);
}

Error getDownload(const std::string& url, Clock::duration timeout, int* fd, std::string* path) {
  *fd = -1;
  path->clear();
  int f = -1;
  std::string name;
  if (Error err = createTemp("getdownload-", &f, &name)) return err;
  Fd file(f);
  // A chain document larger than any document the client takes is cut off
  // here, before it can fill the temporary directory.
  if (Error err = boundedDownload(name, url, nullptr, timeout, kMaxDocumentBytes)) {
    ::unlink(name.c_str());
    return err;
  }
  // The download wrote through a descriptor of its own; this one still
  // stands at the start.
  *fd = file.release();
  *path = std::move(name);
  return {};
}

}  // namespace nextboot
