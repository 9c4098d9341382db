#include "nextboot/download/internal/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace nextboot::download {

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  if (parent != dir) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return systemError("mkdir", dir, errno);
  return {};
}

}  // namespace nextboot::download
