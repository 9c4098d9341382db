#include "nextboot/retrieval/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nextboot/base/map_order.h"
#include "nextboot/base/map_text.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/download/download.h"
#include "nextboot/http/post.h"
#include "util/fd.h"

namespace nextboot::retrieval {

// The reader goes first (members go in reverse order), then the file.
DocumentSource::~DocumentSource() = default;

Error openDocument(Platform& platform, const std::string& url, const std::string& method,
                   Clock::duration timeout, uint64_t maxBytes, const Error& tooLarge,
                   DocumentSource* out) {
  static constexpr std::string_view kFilePrefix = "file://";
  if (url.compare(0, kFilePrefix.size(), kFilePrefix) == 0) {
    std::string path = url.substr(kFilePrefix.size());
    // The system would read the path only up to a NUL, and open another file.
    if (path.find('\0') != std::string::npos) return systemError("open", path, EINVAL);
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return systemError("open", path, errno);
    // The reader is allocated before the descriptor is handed over (a new
    // expression allocates before it evaluates its arguments), and nothing
    // after that throws: the descriptor is never left unowned.
    out->reader_.reset(new FdReader(fd.release(), std::move(path)));
  } else if (method == "POST") {
    if (Error err = http::postDownload(url, http::FormValues{}, timeout, &out->reader_)) return err;
  } else if (method == "GET") {
    download::TempFile file;
    if (Error err = download::getDownload(platform, url, timeout, maxBytes, tooLarge, &file)) {
      return err;
    }
    std::string path = file.path();  // copied while the file is still removed on a throw
    out->downloaded_ = std::move(file);
    // As above; the file stays with the source, which removes it.
    out->reader_.reset(new FdReader(out->downloaded_.releaseFd(), std::move(path)));
  } else {
    return Error("unsupported method " + quote(method));
  }
  out->limited_ = std::make_unique<LimitedReader>(*out->reader_, maxBytes, tooLarge);
  return {};
}

void mergeKargs(Platform& platform, StringMap& kargs, StringMap& loaded) {
  for (auto entry : randomOrder(loaded)) {
    const auto& [name, value] = *entry;
    auto it = kargs.find(name);
    if (it != kargs.end()) {
      platform.logf("Warning: ignoring {}={}; preserving current value {}", quote(name),
                    quote(value), quote(it->second));
    } else {
      platform.logf("Info: {}={}", quote(name), quote(value));
      kargs.emplace(name, value);
    }
  }
}

void printKargs(Platform& platform, const StringMap& kargs) {
  std::string line = mapText(kargs);
  line += '\n';
  platform.writeOutput(line);
}

Error chainTooLong(const std::string& url) {
  return Error("chain longer than " + std::to_string(kMaxChainLinks) + " links: not following " +
               maskPassword(url));
}

}  // namespace nextboot::retrieval
