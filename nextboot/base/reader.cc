#include "nextboot/base/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nextboot {

Error FdReader::read(char* buf, size_t n, size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return {};
    }
    if (errno == EINTR) continue;
    return systemError("read", path_, errno);
  }
}

Error StringReader::read(char* buf, size_t n, size_t* got) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  *got = k;
  return {};
}

Error LimitedReader::read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  if (left_ == 0) {
    // Only a stream that really goes on past the limit is refused.
    char probe;
    size_t one = 0;
    if (Error err = inner_.read(&probe, 1, &one)) return err;
    return one == 0 ? Error() : error_;
  }
  if (Error err = inner_.read(buf, std::min(n, left_), got)) return err;
  left_ -= *got;
  return {};
}

}  // namespace nextboot
