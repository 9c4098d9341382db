#include "nextboot/download/staging.h"

#include "nextboot/download/download.h"
#include "nextboot/download/tempfile.h"

namespace nextboot::download {

Error stageFile(Platform& platform, const std::string& fileName, const std::string& url,
                StringMap& spec, Clock::duration timeout, bool dryRun, std::string* staged) {
  TempFile file;
  if (Error err = createTemp(fileName + "-", &file)) return err;
  file.closeFd();
  if (!dryRun) {
    auto sha256 = spec.find("sha256");
    const std::string* digest = sha256 == spec.end() ? nullptr : &sha256->second;
    // A failed download's file goes with `file`.
    if (Error err = fileDownload(platform, file.path(), url, digest, timeout)) return err;
  }
  // The entry first: making it may throw, and the file must go then too.
  std::string& name = spec["name"];
  name = file.keep();
  *staged = name;
  return {};
}

void removeStagedFile(Platform& platform, const StringMap& spec) {
  auto name = spec.find("name");
  if (name == spec.end()) return;
  platform.logf("Removing tmpfile: {}", name->second);
  (void)removeFile(name->second);
}

}  // namespace nextboot::download
