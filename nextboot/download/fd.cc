#include "nextboot/download/fd.h"

#include <cerrno>

namespace nextboot {

Error writeAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    if (w == 0) return Error("short write");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace nextboot
