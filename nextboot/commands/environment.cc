#include "nextboot/commands/environment.h"

#include <cstdlib>

namespace nextboot::commands {

namespace {

// getenv would match "A=B" against an entry "A=B=c", so such names must
// never reach the C library.
bool acceptableName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

EnvRecord updateCurrentEnv(const StringMap& set, const StringMap& unset) {
  EnvRecord record;
  for (const auto& [name, ignored] : unset) {
    if (acceptableName(name)) ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : set) {
    if (!acceptableName(name) || value.find('\0') != std::string::npos) continue;
    if (const char* present = ::getenv(name.c_str())) {
      record.saved.emplace(name, present);
    } else {
      record.wasUnset.emplace(name, "");
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return record;
}

}  // namespace nextboot::commands
