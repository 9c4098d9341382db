#include <unistd.h>

#include <iterator>
#include <random>
#include <vector>

#include "nextboot/deadline.h"
#include "nextboot/download.h"
#include "nextboot/log.h"
#include "nextboot/tempfile.h"
#include "nextboot/v1.h"

namespace nextboot {
namespace {

// The entries of `files` in an order that differs from run to run: the
// map's order, started at a random entry and wrapped around.
std::vector<std::map<std::string, FileSpec>::iterator> randomOrder(std::map<std::string, FileSpec>& files) {
  std::vector<std::map<std::string, FileSpec>::iterator> order;
  if (files.empty()) return order;
  order.reserve(files.size());
  static thread_local std::minstd_rand rng(std::random_device{}());
  auto start = std::next(files.begin(), static_cast<long>(rng() % files.size()));
  for (auto it = start; it != files.end(); ++it) order.push_back(it);
  for (auto it = files.begin(); it != start; ++it) order.push_back(it);
  return order;
}

}  // namespace

Error Config::evaluateAndDownloadFiles(bool dryRun) {
  if (!V1) return {};
  for (auto it : randomOrder(V1->Files)) {
    const std::string& fileName = it->first;
    FileSpec& spec = it->second;
    auto url = spec.find("url");
    if (url == spec.end()) return ErrFileSpecURLKeyNotFound;
    std::string evaluated;
    if (Error err = evaluateAsTemplate(url->second, kScopeVars, &evaluated)) return err;
    url->second = std::move(evaluated);

    int fd = -1;
    std::string path;
    if (Error err = createTemp(fileName + "-", &fd, &path)) return err;
    ::close(fd);
    if (!dryRun) {
      if (Error err = fileDownload(path, url->second, &spec, limits().fileDownload)) {
        ::unlink(path.c_str());
        return err;
      }
    }
    spec["name"] = std::move(path);
  }
  return {};
}

void Config::cleanupFiles() {
  if (!V1) return;
  for (auto it : randomOrder(V1->Files)) {
    auto name = it->second.find("name");
    if (name == it->second.end()) continue;
    logf("Removing tmpfile: {}", name->second);
    ::unlink(name->second.c_str());
  }
}

}  // namespace nextboot
