/*
 * Writes a form as one string of pairs, passing names and values alike through the same escaping;
 * a name with an empty list leaves no trace.
 */
#include "nextboot/http/form.h"

#include "util/hex.h"

namespace nextboot::http {

std::string escapeFormText(std::string_view text) { return util::queryEscape(text); }

std::string encodeForm(const FormValues& values) {
  std::string out;
  // std::map keeps the names in byte order already.
  for (const auto& [name, list] : values) {
    std::string key = escapeFormText(name);
    for (const auto& value : list) {
      // Each pair adds at least "=", so `out` is empty only before the first one.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += escapeFormText(value);
    }
  }
  return out;
}

}  // namespace nextboot::http
