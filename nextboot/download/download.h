#pragma once

#include <cstdint>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/download/tempfile.h"

// The verified download of one URL into a file, with progress in the log.
namespace nextboot::download {

// Downloads `url` (HEAD, then GET) into the existing empty file `path`,
// verifying the digest given as hexadecimal text in `*sha256`, if any.
// `timeout` <= 0 means none. Logs through `platform` "Download from: URL",
// progress every progress period of its limits (five seconds in the
// client), then "Download saved to: PATH" or "Download failed: ERROR". A bad
// digest text fails before any request or log line. On failure the file
// may stay, empty or partly written (except after "checksum mismatch",
// which removes it); the caller removes it.
Error fileDownload(Platform& platform, const std::string& path, const std::string& url,
                   const std::string* sha256, Clock::duration timeout);

// Downloads `url` into a new "getdownload-" temporary file, refusing a
// body longer than `maxBytes` with `tooLarge`. On success `*out` holds the
// file, its descriptor open for reading at its start; destroying it removes
// the file. On failure no file remains.
Error getDownload(Platform& platform, const std::string& url, Clock::duration timeout,
                  uint64_t maxBytes, const Error& tooLarge, TempFile* out);

}  // namespace nextboot::download
