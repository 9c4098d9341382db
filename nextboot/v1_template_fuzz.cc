// Any text either renders or fails with a "template: " error, without a
// crash, a hang or unbounded memory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nextboot/v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept until the process ends, so each input renders over the same
  // values and pays nothing for building them.
  static nextboot::Config* config = [] {
    auto* c = new nextboot::Config;
    c->Kargs = {{"k", "v"}, {"sp", "a b"}, {"t", "{{"}};
    c->V1 = std::make_unique<nextboot::V1>();
    using nextboot::List;
    using nextboot::Map;
    using nextboot::Value;
    c->V1->Vars = {{"a", "x"},
                   {"n", Value()},
                   {"num", 1.5},
                   {"l", List{"p", 1, Value(), List{true}}},
                   {"m", Map{{"b", 1}, {"a", "x"}, {"c", Map{{"d", List{}}}}}},
                   {"e", ""}};
    nextboot::FileSpec g;
    g.null = true;
    c->V1->Files = {{"f", nextboot::FileSpec{{"url", "u"}, {"name", "/tmp/f"}}}, {"g", g}};
    return c;
  }();
  std::string out;
  nextboot::Error err = config->evaluateAsTemplate(
      std::string_view(reinterpret_cast<const char*>(data), size), 3, &out);
  // rfind from position 0 can match only at the start, which makes this a prefix test. A failed
  // rendering must also leave the output empty; abort() turns a breach of either rule into a crash
  // that the fuzzer records.
  if (err && (err.text().rfind("template: ", 0) != 0 || !out.empty())) std::abort();
  return 0;
}
