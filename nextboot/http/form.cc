#include "nextboot/http/form.h"

namespace nextboot {

std::string escapeFormText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeForm(const FormValues& values) {
  std::string out;
  // std::map keeps the names in byte order already.
  for (const auto& [name, list] : values) {
    std::string key = escapeFormText(name);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += escapeFormText(value);
    }
  }
  return out;
}

}  // namespace nextboot
