#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

#include "nextboot/base/error.h"

namespace nextboot {

// Owns a file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // close is not retried on EINTR: on Linux the descriptor is gone anyway.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all `n` bytes of `p` to `fd` (the file `path`): "write PATH:
// REASON" on failure, "short write" when the file takes no more.
Error writeAll(int fd, const std::string& path, const char* p, size_t n);

}  // namespace nextboot
