// The pointers follow the record's own decoding: for any input both end
// with the same error, and every entry of a decoded record has the
// pointer of a member that the document wrote.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/zelvo_validate/pointers.h"
#include "nextboot/v1.h"
#include "nextboot/v1_json.h"

namespace {

template <typename Map>
void requireAll(const Map& decoded, const std::map<std::string, std::string>& pointers) {
  for (const auto& entry : decoded) {
    if (!pointers.contains(entry.first)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<nextboot::Config> config;
  nextboot::Error err = nextboot::decodeConfig(text, &config);
  zelvo_validate::DocumentPointers p;
  if (zelvo_validate::readPointers(text, &p).text() != err.text()) std::abort();
  if (err || !config) return 0;
  requireAll(config->Kargs, p.kargEntries);
  if (!config->V1) return 0;
  const nextboot::V1& body = *config->V1;
  requireAll(body.Vars, p.varEntries);
  requireAll(body.Files, p.fileEntries);
  requireAll(body.Env, p.envEntries);
  for (const auto& [name, spec] : body.Files) {
    auto keys = p.specEntries.find(name);
    if (spec.empty()) continue;
    if (keys == p.specEntries.end()) std::abort();
    requireAll(spec, keys->second);
  }
  if (!body.Commands.empty() && p.commands.empty()) std::abort();
  return 0;
}
