#include "nextboot/base/hex.h"

#include <fmt/format.h>

#include "util/hex.h"

namespace nextboot {
namespace {

int digitValue(unsigned char c) { return util::hexDigitValue(c); }

// The byte is named as the code point of the same value, followed by the
// character itself when it is printable: U+0067 'g', U+00E9 'é', U+000A.
Error invalidByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

Error hexDecode(std::string_view text, std::string* out) {
  out->clear();
  std::string bytes;
  bytes.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = digitValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return invalidByte(static_cast<unsigned char>(text[i]));
    int lo = digitValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return invalidByte(static_cast<unsigned char>(text[i + 1]));
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // The lone last digit is checked before the length is blamed.
    if (digitValue(static_cast<unsigned char>(text[i])) < 0) {
      return invalidByte(static_cast<unsigned char>(text[i]));
    }
    return Error("encoding/hex: odd length hex string");
  }
  *out = std::move(bytes);
  return {};
}

std::string hexEncode(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) util::appendHexByte(s, c);
  return s;
}

}  // namespace nextboot
