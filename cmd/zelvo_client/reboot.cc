#include "cmd/zelvo_client/reboot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace zelvo_client {

nextboot::Error writeOneByte(const std::string& path, char byte) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return nextboot::systemError("open", path, errno);
  // kWroteNothing is not an errno value, so it is turned into EIO before systemError() describes
  // it.
  if (int err = util::writeAll(fd.get(), std::string_view(&byte, 1))) {
    return nextboot::systemError("write", path, err == util::kWroteNothing ? EIO : err);
  }
  // The close's own error counts too.
  if (::close(fd.release()) != 0) return nextboot::systemError("close", path, errno);
  return {};
}

void forceReboot(util::FatalOutput& out, const SysrqPaths& paths) {
  util::Must(out, writeOneByte(paths.enable, '1'), "Error while writing sysrq");
  util::Must(out, writeOneByte(paths.trigger, 'b'), "Error while sending sysrq");
}

}  // namespace zelvo_client
