#include "nextboot/json/internal/number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace nextboot::json {

bool appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  // The scientific form carries the shortest round-trip digits; the
  // layout is ours, since the fixed form of to_chars prints the exact
  // binary value of large integers instead of the shortest digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  // The significant digits without the point: at most 17 of them.
  char digitBuf[24];
  size_t n = 0;
  digitBuf[n++] = sci[0];
  for (size_t i = 2; i < e; ++i) digitBuf[n++] = sci[i];
  std::string_view digits(digitBuf, n);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (d < 0) out += '-';
  double mag = std::fabs(d);
  if (mag < 1e-6 || mag >= 1e21) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += exp < 0 ? "e-" : "e+";
    char expBuf[8];
    auto expEnd = std::to_chars(expBuf, expBuf + sizeof expBuf, exp < 0 ? -exp : exp).ptr;
    out.append(expBuf, expEnd);
    return true;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(exp) + 1));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(exp) + 1));
  }
  return true;
}

bool parseNumber(std::string_view text, double* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc()) {
    *out = d;
    return true;
  }
  // Out of range: tell overflow from underflow by the decimal exponent of
  // the first significant digit.
  bool neg = text[0] == '-';
  size_t i = neg ? 1 : 0;
  size_t intStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  size_t intEnd = i;
  long long magnitude = 0;
  size_t k = intStart;
  while (k < intEnd && text[k] == '0') ++k;
  if (k < intEnd) magnitude = static_cast<long long>(intEnd - k) - 1;
  if (i < text.size() && text[i] == '.') {
    size_t f = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (k == intEnd) {
      while (f < i && text[f] == '0') ++f;
      magnitude = -static_cast<long long>(f - intEnd);
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (text[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  if (magnitude + exp > 0) return false;
  *out = neg ? -0.0 : 0.0;
  return true;
}

}  // namespace nextboot::json
