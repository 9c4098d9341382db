// Builds a form from arbitrary bytes (NUL-separated name, value, name,
// value, ...; a trailing name without a value becomes a field with no
// values), encodes it and checks what must hold for every form: only
// letters, digits, "-_.~", "+", "%XX" with upper-case hex digits and the
// separators "&" and "=" appear, and decoding the body independently gives
// back every pair, names in byte order, values in list order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nextboot/http/form.h"

namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not allowed in the output either
}

// Undoes the escaping of one name or value; aborts on anything the encoder
// must never write.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain(c)) {
      out += static_cast<char>(c);
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) std::abort();
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      const unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
      // A byte that may stand as it is, or a space, must not be escaped.
      if (plain(decoded) || decoded == ' ') std::abort();
      out += static_cast<char>(decoded);
      i += 2;
    } else {
      std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> tokens;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t nul = input.find('\0', start);
      if (nul == std::string_view::npos) {
        tokens.emplace_back(input.substr(start));
        break;
      }
      tokens.emplace_back(input.substr(start, nul - start));
      start = nul + 1;
    }
  }
  nextboot::http::FormValues form;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    auto& list = form[tokens[i]];
    if (i + 1 < tokens.size()) list.push_back(tokens[i + 1]);
  }

  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [name, list] : form) {
    for (const auto& value : list) want.emplace_back(name, value);
  }

  const std::string body = nextboot::http::encodeForm(form);
  std::vector<std::pair<std::string, std::string>> got;
  if (!body.empty()) {
    if (body.front() == '&' || body.back() == '&') std::abort();
    size_t start = 0;
    for (;;) {
      const size_t amp = body.find('&', start);
      const std::string_view pair = std::string_view(body).substr(
          start, amp == std::string::npos ? std::string::npos : amp - start);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.find('=', eq + 1) != std::string_view::npos)
        std::abort();
      got.emplace_back(unescape(pair.substr(0, eq)), unescape(pair.substr(eq + 1)));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  if (got != want) std::abort();

  // The single-text escaper agrees with the form's own escaping.
  const std::string escaped = nextboot::http::escapeFormText(input);
  if (escaped.find_first_of("&=") != std::string::npos) std::abort();
  if (unescape(escaped) != input) std::abort();
  return 0;
}
