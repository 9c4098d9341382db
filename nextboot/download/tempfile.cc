/*
 * Creates uniquely named temporary files and ties each one's lifetime to a TempFile. createTemp()
 * tries random names until an exclusive open succeeds, then moves the descriptor and path into the
 * caller's object. A non-empty path_ is what marks the file as still to be removed, so keep() and
 * moves give up ownership by emptying it.
 */
#include "nextboot/download/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "nextboot/base/random_seed.h"

namespace nextboot::download {
namespace {

constexpr int kTries = 10000;

// Names need only be unlikely to collide, and a collision is tried again.
uint32_t randomNumber() { return static_cast<uint32_t>(quickSeed()); }

// $TMPDIR, or "/tmp" when that is unset or empty.
std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, or its path would be overwritten and the file left behind.
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string TempFile::keep() {
  fd_.reset();
  return std::exchange(path_, {});
}

void TempFile::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) (void)removeFile(path_);
  path_.clear();
}

Error createTemp(const std::string& pattern, TempFile* file) {
  *file = TempFile();
  if (pattern.find('/') != std::string::npos) {
    return Error("createtemp " + pattern + ": pattern contains path separator");
  }
  std::string prefix = pattern, suffix;
  // The last star splits the pattern: "a*b*c" gives prefix "a*b" and suffix "c".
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
    // O_EXCL makes the open fail on an existing name, so another's file is never reused.
    int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *file = TempFile(util::UniqueFd(f), std::move(name));
      return {};
    }
    // A taken name or an interrupted call draws a new number; a missing directory, say, fails at
    // once.
    if (errno != EEXIST && errno != EINTR) return systemError("open", name, errno);
  }
  return Error("createtemp " + prefix + "*" + suffix + ": file already exists");
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  return {};
}

}  // namespace nextboot::download
