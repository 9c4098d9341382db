/*
 * Escapes text byte by byte, so a multi-byte character becomes several escapes.
 */
#include "util/hex.h"

namespace util {

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A literal plus becomes "%2B", which keeps it distinct from a space.
      appendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace util
