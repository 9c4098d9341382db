#pragma once

#include <string>
#include <string_view>

namespace util {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of the hexadecimal digit `c` (either case), or -1.
constexpr int hexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the byte `b` as two hexadecimal digits from `digits`.
inline void appendHexByte(std::string& out, unsigned char b, const char* digits = kHexLower) {
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Appends `b` as "%" and two upper-case digits, as URLs and forms escape.
inline void appendPercentEscape(std::string& out, unsigned char b) {
  out += '%';
  appendHexByte(out, b, kHexUpper);
}

// `text` escaped as a form or URL query escapes a name or value: ASCII
// letters, digits and "-_.~" stay, a space becomes "+", every other byte
// becomes "%XX".
std::string queryEscape(std::string_view text);

}  // namespace util
