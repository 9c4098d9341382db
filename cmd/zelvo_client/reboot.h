#pragma once

#include <string>

#include "nextboot/base/error.h"
#include "util/must.h"

namespace zelvo_client {

// The two system-request files: the enable switch and the trigger. Only
// main.cc names the kernel's; tests pass paths of their own.
struct SysrqPaths {
  std::string enable;
  std::string trigger;
};

// Opens `path` for writing (created 0644, truncated), writes `byte` and
// closes it; the error is the open's, else the write's, else the close's.
nextboot::Error writeOneByte(const std::string& path, char byte);

// Reboots the machine at once: "1" to the enable file, then "b" to the
// trigger. A failed write ends the process with status 1 (through Must,
// logging and exiting through `out`); it returns only when both writes
// succeeded.
void forceReboot(util::FatalOutput& out, const SysrqPaths& paths);

}  // namespace zelvo_client
