#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "nextboot/base/log.h"
#include "nextboot/base/map_order.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/reader.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/download/download.h"
#include "nextboot/http/post.h"
#include "nextboot/json/decode.h"
#include "nextboot/v1.h"

namespace nextboot {
namespace {

// A chain that keeps naming further documents (or loops back to one it has
// loaded) would otherwise be followed for ever.
constexpr int kMaxChainLinks = 100;

void printKargs(const StringMap& kargs) {
  std::string line = "map[";
  bool first = true;
  for (const auto& [name, value] : kargs) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(name).append(":").append(value);
  }
  line.append("]\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Removes the downloaded document's file once its stream is closed.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Error Config::Run(const std::string& actionKey, bool addKargs, bool dryRun) {
  auto it = Kargs.find(actionKey);
  logf("Loading config from: {}", it == Kargs.end() ? "" : maskPassword(it->second));
  if (it == Kargs.end()) return ErrActionURLKeyNotFound;
  // Copied: the load may add to Kargs.
  const std::string url = it->second;
  if (Error err = loadAction(url, "POST", addKargs)) return err;
  if (Error err = maybeLoadChain()) return err;
  logLine("Running commands");
  return runCommands(dryRun);
}

Error Config::maybeLoadChain() {
  for (int links = 0; V1 && !V1->Chain.empty(); ++links) {
    const std::string url = V1->Chain;
    if (links == kMaxChainLinks) {
      return Error("chain longer than " + std::to_string(kMaxChainLinks) +
                   " links: not following " + maskPassword(url));
    }
    logLine("Running chain " + maskPassword(url));
    if (Error err = loadAction(url, "GET", false)) return err;
  }
  return {};
}

Error Config::loadAction(const std::string& url, const std::string& method, bool addKargs) {
  RemoveOnExit downloaded;  // declared before the source, so removed after it is closed
  std::unique_ptr<Reader> source;
  static constexpr std::string_view kFilePrefix = "file://";
  if (url.compare(0, kFilePrefix.size(), kFilePrefix) == 0) {
    std::string path = url.substr(kFilePrefix.size());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    source = std::make_unique<FdReader>(fd, path);
  } else if (method == "POST") {
    if (Error err = postDownload(url, FormValues{}, limits().serverExchange, &source)) return err;
  } else if (method == "GET") {
    int fd = -1;
    std::string path;
    if (Error err = getDownload(url, limits().serverExchange, &fd, &path)) return err;
    downloaded.path = path;
    source = std::make_unique<FdReader>(fd, path);
  } else {
    return Error("unsupported method " + quote(method));
  }

  std::unique_ptr<Config> loaded;
  LimitedReader limited(*source, kMaxDocumentBytes, documentTooLarge());
  if (Error err = decodeConfig(limited, &loaded)) return err;

  if (!loaded || !loaded->V1) {
    logLine("The loaded document has no body: nothing to chain or run");
  }
  if (addKargs && loaded) {
    for (auto entry : randomOrder(loaded->Kargs)) {
      const auto& [name, value] = *entry;
      auto it = Kargs.find(name);
      if (it != Kargs.end()) {
        logf("Warning: ignoring {}={}; preserving current value {}", quote(name), quote(value),
             quote(it->second));
      } else {
        logf("Info: {}={}", quote(name), quote(value));
        Kargs.emplace(name, value);
      }
    }
  }
  printKargs(Kargs);
  // A document without a body counts as a body with nothing in it.
  V1 = loaded && loaded->V1 ? std::move(loaded->V1) : std::make_unique<nextboot::V1>();
  return {};
}

}  // namespace nextboot
