#pragma once

#include <string>

#include "nextboot/base/error.h"

namespace nextboot {

// The temporary directory: $TMPDIR, or "/tmp" when that is unset or empty.
std::string tempDir();

// Creates a new empty file in tempDir() from `pattern` and stores its open
// descriptor (read and write, close-on-exec, mode 0600 before the umask)
// in `*fd` and its path in `*path`; the caller closes and removes it.
// Decimal random digits stand where the last "*" of the pattern stands,
// or follow the pattern when it has none. Errors:
//   "createtemp PATTERN: pattern contains path separator"
//   "createtemp DIR/PREFIX*SUFFIX: file already exists" (10000 names taken)
//   "open PATH: <reason>" for any other failure.
// On error nothing is created and `*fd` is -1.
Error createTemp(const std::string& pattern, int* fd, std::string* path);

}  // namespace nextboot
