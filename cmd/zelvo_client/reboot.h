#pragma once

#include <string>

#include "nextboot/base/error.h"

namespace zelvo {

// The kernel's system-request files. Tests pass their own paths.
struct SysrqPaths {
  std::string enable = "/proc/sys/kernel/sysrq";
  std::string trigger = "/proc/sysrq-trigger";
};

// Opens `path` for writing (created 0644, truncated), writes `byte` and
// closes it; the error is the open's, else the write's, else the close's.
nextboot::Error writeOneByte(const std::string& path, char byte);

// Reboots the machine at once: "1" to the enable file, then "b" to the
// trigger. A failed write ends the process with status 1 (through Must);
// it returns only when both writes succeeded.
void forceReboot(const SysrqPaths& paths);

}  // namespace zelvo
