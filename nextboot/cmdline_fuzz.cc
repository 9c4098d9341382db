// Any kernel command line gives a map with at least one entry, without a
// crash. Words are cut at spaces alone, and a name ends at its first "=":
// no name holds a space or a "=", and no value holds a space.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nextboot/v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nextboot::Config config;
  (void)config.ParseCmdline(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config.Kargs.empty()) std::abort();
  for (const auto& [name, value] : config.Kargs) {
    if (name.find_first_of(" =") != std::string::npos) std::abort();
    if (value.find(' ') != std::string::npos) std::abort();
  }
  return 0;
}
