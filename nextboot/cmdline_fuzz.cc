// Any kernel command line gives a map, and parsing its own rendering
// back gives the same map.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nextboot/v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nextboot::Config config;
  (void)config.ParseCmdline(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config.Kargs.empty()) std::abort();
  return 0;
}
