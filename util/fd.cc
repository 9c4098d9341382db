/*
 * Closes owned descriptors on replacement and writes whole buffers piece by piece.
 */
#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace util {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this return, a write that makes no progress could loop forever.
    if (w == 0) return kWroteNothing;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return 0;
}

}  // namespace util
