#include "nextboot/download/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace nextboot {
namespace {

constexpr int kTries = 10000;

uint32_t randomNumber() {
  uint32_t n = 0;
  ssize_t r;
  do {
    r = ::getrandom(&n, sizeof n, GRND_NONBLOCK);
  } while (r < 0 && errno == EINTR);
  if (r == static_cast<ssize_t>(sizeof n)) return n;
  // Very early in boot the kernel pool may not be ready; names need only
  // be unlikely to collide, and collisions are retried anyway.
  static thread_local std::minstd_rand fallback(static_cast<uint32_t>(::getpid()) ^
                                                static_cast<uint32_t>(::time(nullptr)));
  return static_cast<uint32_t>(fallback());
}

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Error createTemp(const std::string& pattern, int* fd, std::string* path) {
  *fd = -1;
  path->clear();
  if (pattern.find('/') != std::string::npos) {
    return Error("createtemp " + pattern + ": pattern contains path separator");
  }
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string dir = tempDir();
  prefix = (dir.back() == '/' ? dir : dir + "/") + prefix;
  for (int i = 0; i < kTries; ++i) {
    std::string name = prefix + std::to_string(randomNumber()) + suffix;
    // A NUL byte would cut the name short behind our back.
    if (name.find('\0') != std::string::npos) return systemError("open", name, EINVAL);
    int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *fd = f;
      *path = std::move(name);
      return {};
    }
    if (errno != EEXIST && errno != EINTR) return systemError("open", name, errno);
  }
  return Error("createtemp " + prefix + "*" + suffix + ": file already exists");
}

}  // namespace nextboot
