#include "cmd/zelvo_client/reboot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelvo {

nextboot::Error writeOneByte(const std::string& path, char byte) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nextboot::systemError("open", path, errno);
  ssize_t w;
  do {
    w = ::write(fd, &byte, 1);
  } while (w < 0 && errno == EINTR);
  if (w != 1) {
    int err = w < 0 ? errno : EIO;
    ::close(fd);
    return nextboot::systemError("write", path, err);
  }
  if (::close(fd) != 0) return nextboot::systemError("close", path, errno);
  return {};
}

void forceReboot(const util::FatalOutput& out, const SysrqPaths& paths) {
  util::Must(out, writeOneByte(paths.enable, '1'), "Error while writing sysrq");
  util::Must(out, writeOneByte(paths.trigger, 'b'), "Error while sending sysrq");
}

}  // namespace zelvo
