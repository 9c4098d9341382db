#pragma once

#include <string>
#include <vector>

namespace zelvo_validate {

struct Options {
  std::string cmdline;             // a file in /proc/cmdline's form; "" for none
  std::vector<std::string> kargs;  // each NAME=VALUE (or a bare NAME) of -karg, in order
  bool render = false;
  bool json = false;
  bool strict = false;
  std::vector<std::string> documents;
};

struct ParsedArgs {
  Options options;
  // -1 to go on; otherwise the process ends with this status (0 after the
  // usage listing was asked for, 2 after a usage error).
  int exitStatus = -1;
  std::string output;  // for standard error: the error line and the usage listing
};

// "Usage: PROGRAM [options] DOCUMENT..." and one entry per option.
std::string usage(const std::string& program);

// Parses `args` (args[0] is the program name) as the client parses its
// own: "-name" or "--name", a value as "-name=VALUE" or in the next
// argument, a boolean as "-name" or "-name=BOOL". Options end at the first
// argument that is not one, at "-" (standard input, a document) and after
// "--"; the rest are the documents, of which there must be one at least.
ParsedArgs parseArgs(const std::vector<std::string>& args);

}  // namespace zelvo_validate
