#include <unistd.h>

#include <vector>

#include "nextboot/base/deadline.h"
#include "nextboot/base/log.h"
#include "nextboot/base/map_order.h"
#include "nextboot/download/download.h"
#include "nextboot/download/tempfile.h"
#include "nextboot/v1.h"

namespace nextboot {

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
