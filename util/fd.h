#pragma once

#include <string_view>
#include <utility>

namespace util {

// Owns a file descriptor and closes it when it goes. close() is not retried
// on EINTR: on Linux the descriptor is gone anyway.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all of `data` to `fd`, going on after EINTR and short writes.
// Returns 0, the errno of the write that failed, or kWroteNothing.
inline constexpr int kWroteNothing = -1;
int writeAll(int fd, std::string_view data);

}  // namespace util
