// Any text, as a file spec's "sha256": decoding either fails with one of
// the two errors, leaving nothing, or gives bytes whose encoding is the
// text in lower case.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nextboot/base/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes = "stale";
  nextboot::Error err = nextboot::hexDecode(text, &bytes);
  if (err) {
    if (!bytes.empty()) std::abort();
    if (err.text() != "encoding/hex: odd length hex string" &&
        err.text().rfind("encoding/hex: invalid byte: U+00", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (bytes.size() * 2 != text.size() || nextboot::hexEncode(bytes) != lower) std::abort();
  return 0;
}
