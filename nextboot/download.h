#pragma once

#include <string>

#include "nextboot/deadline.h"
#include "nextboot/error.h"
#include "nextboot/v1.h"

namespace nextboot {

// Downloads `url` (HEAD, then GET) into the existing empty file `path`,
// verifying the spec's "sha256" when present. `timeout` <= 0 means none.
Error fileDownload(const std::string& path, const std::string& url, const FileSpec* spec,
                   Clock::duration timeout);

// Downloads `url` into a new "getdownload-" temporary file. On success
// `*fd` is open for reading at its start and `*path` names the file; the
// caller closes and removes it. On failure no file remains.
Error getDownload(const std::string& url, Clock::duration timeout, int* fd, std::string* path);

}  // namespace nextboot
