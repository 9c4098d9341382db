#pragma once

#include <string>
#include <utility>

#include "nextboot/base/error.h"
#include "util/fd.h"

namespace nextboot::download {

// A temporary file of this process: its descriptor and its path. Destroying
// it closes the descriptor and removes the file, ignoring a failure to
// remove, unless keep() has handed the file on. Moving it moves both; the
// object moved from holds nothing.
class TempFile {
 public:
  TempFile() = default;
  TempFile(util::UniqueFd fd, std::string path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}
  ~TempFile() { discard(); }
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }  // empty: holds no file
  // Closes the descriptor; the file is still removed in the end.
  void closeFd() { fd_.reset(); }
  // Hands the descriptor over to the caller, who closes it; the file is
  // still removed in the end.
  int releaseFd() { return fd_.release(); }
  // Closes the descriptor and keeps the file, which is the caller's to
  // remove from now on; returns its path.
  std::string keep();

 private:
  void discard() noexcept;

  util::UniqueFd fd_;
  std::string path_;
};

// Creates a new empty file in the temporary directory ($TMPDIR, or "/tmp"
// when that is unset or empty) from `pattern` into `*file`: open for
// reading and writing, close-on-exec, mode 0600 before the umask. Decimal
// random digits stand where the last "*" of the pattern stands, or follow
// the pattern when it has none. Errors:
//   "createtemp PATTERN: pattern contains path separator"
//   "createtemp DIR/PREFIX*SUFFIX: file already exists" (10000 names taken)
//   "open PATH: <reason>" for any other failure.
// On error nothing is created and `*file` holds nothing.
Error createTemp(const std::string& pattern, TempFile* file);

// Removes the file at `path`; one that is already gone is no error.
// Fails with "remove PATH: <reason>".
Error removeFile(const std::string& path);

}  // namespace nextboot::download
