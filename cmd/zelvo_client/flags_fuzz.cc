// Arguments separated by NUL bytes; the parser must never crash, and an
// error always comes with the usage listing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/zelvo_client/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"zelvo_client"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  zelvo_client::FlagResult r = zelvo_client::parseFlags(args);
  if (r.exitStatus >= 0 && r.output.find("Usage of zelvo_client:\n") == std::string::npos) {
    std::abort();
  }
  return 0;
}
