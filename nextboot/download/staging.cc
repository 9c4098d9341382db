#include "nextboot/download/staging.h"

#include <unistd.h>

#include "nextboot/download/download.h"
#include "nextboot/download/tempfile.h"

namespace nextboot {

Error stageFile(Platform& platform, const std::string& fileName, const std::string& url,
                StringMap& spec, Clock::duration timeout, bool dryRun, std::string* staged) {
  int fd = -1;
  std::string path;
  if (Error err = createTemp(fileName + "-", &fd, &path)) return err;
  ::close(fd);
  if (!dryRun) {
    auto sha256 = spec.find("sha256");
    const std::string* digest = sha256 == spec.end() ? nullptr : &sha256->second;
    if (Error err = fileDownload(platform, path, url, digest, timeout)) {
      ::unlink(path.c_str());
      return err;
    }
  }
  spec["name"] = path;
  *staged = std::move(path);
  return {};
}

void removeStagedFile(Platform& platform, const StringMap& spec) {
  auto name = spec.find("name");
  if (name == spec.end()) return;
  platform.logf("Removing tmpfile: {}", name->second);
  ::unlink(name->second.c_str());
}

}  // namespace nextboot
