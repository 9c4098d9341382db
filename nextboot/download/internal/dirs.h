#pragma once

#include <string>

#include "nextboot/base/error.h"

// The directory a download goes into.
namespace nextboot::download {

// The directory part of `path`: "." for a bare name, "/" for a file in the
// root.
std::string parentDir(const std::string& path);

// Creates `dir` and its missing parents with mode 0777 (before the umask),
// as "mkdir -p" does. Errors read "mkdir DIR: REASON" for the directory
// that could not be made.
Error makeDirs(const std::string& dir);

}  // namespace nextboot::download
