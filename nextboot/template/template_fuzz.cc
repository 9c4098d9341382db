// Any text either renders or fails with a "template: " error, without a
// crash, a hang or unbounded memory: the engine alone, with one function of
// the caller's and no data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nextboot/template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nextboot::tmpl;
  static const StringFunc funcs[] = {{"up", [](const std::string& s) { return s + s; }}};
  Tree tree;
  nextboot::Error err =
      parse("t", std::string_view(reinterpret_cast<const char*>(data), size), {"up"}, &tree);
  std::string out;
  if (!err) err = execute(tree, {}, funcs, &out);
  if (err && err.text().rfind("template: ", 0) != 0) std::abort();
  return 0;
}
