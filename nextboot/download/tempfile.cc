#include "nextboot/download/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "nextboot/base/random_seed.h"

namespace nextboot {
namespace {

constexpr int kTries = 10000;

// Names need only be unlikely to collide, and a collision is tried again.
uint32_t randomNumber() { return static_cast<uint32_t>(quickSeed()); }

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
