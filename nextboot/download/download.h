#pragma once

#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/v1.h"

// The verified download of one URL into a file, with progress in the log.
namespace nextboot {

// Downloads `url` (HEAD, then GET) into the existing empty file `path`,
// verifying the file spec's "sha256" when present. `timeout` <= 0 means none.
// Logs "Download from: URL", progress every five seconds, then "Download
// saved to: PATH" or "Download failed: ERROR". A bad "sha256" fails before
// any request or log line. On failure the file may stay, empty or partly
// written (except after "checksum mismatch", which removes it); the caller
// removes it.
Error fileDownload(const std::string& path, const std::string& url, const FileSpec* spec,
                   Clock::duration timeout);

// Downloads `url` into a new "getdownload-" temporary file. On success
// `*fd` is open for reading at its start and `*path` names the file; the
// caller closes and removes it. On failure no file remains.
Error getDownload(const std::string& url, Clock::duration timeout, int* fd, std::string* path);

}  // namespace nextboot
