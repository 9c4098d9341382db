#pragma once

#include <string>
#include <vector>

namespace zelvo_client {

// The client's options with their defaults.
struct Options {
  std::string cmdline = "/proc/cmdline";
  std::string action = "zelvo.stage2";
  bool addKargs = false;
  std::string report = "zelvo.report";
  bool dryRun = false;
  bool retry = true;
};

// What parsing the arguments came to.
struct FlagResult {
  Options options;
  // -1 to go on; otherwise the process ends with this status (0 after the
  // usage listing was requested, 2 after an option error).
  int exitStatus = -1;
  // What to write to standard error before ending: the error line and the
  // usage listing, or the usage listing alone.
  std::string output;
};

// The usage listing, "Usage of PROGRAM:" and one entry per option.
std::string usage(const std::string& program);

// Parses `args` (args[0] is the program name as invoked). Options end at
// the first argument that is not one, at "-" and at "--"; the rest is
// ignored.
FlagResult parseFlags(const std::vector<std::string>& args);

}  // namespace zelvo_client
