/*
 * Renders JSON values as text by appending to a string, so a caller can build up output without
 * clearing what it holds. json::walk drives a local Writer, which adds brackets, separators and
 * scalars as the walk reports them. Numbers inside values and those given to formatNumber go
 * through the same routine, so both read alike.
 */
#include "nextboot/template/text_form.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "nextboot/json/walk.h"

namespace nextboot::tmpl {

using json::Value;
namespace {

void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  // The sign is taken from the text, not from `d < 0`, so that negative zero keeps it and prints
  // "-0".
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a '+' is stepped over.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (neg) out.push_back('-');
  // 100000 has exponent 5 and stays plain; 1000000 has 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.0001 the exponent is -4, which puts three zeros before the digit.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // 0 <= exp <= 5: the point falls after digit exp.
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    // For 100000 the digits are just "1" and six places are needed, so five zeros follow.
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out.push_back('.');
    out.append(digits + intDigits, nd - intDigits);
  }
}

}  // namespace

std::string formatNumber(double d) {
  std::string s;
  appendNumber(s, d);
  return s;
}

void appendDefaultText(std::string& out, const Value& root) {
  struct Writer {
    std::string& out;
    bool scalar(const Value& v, size_t) {
      switch (v.type()) {
        case Value::Type::kNull:
          out += "<nil>";
          break;
        case Value::Type::kBool:
          out += v.asBool() ? "true" : "false";
          break;
        case Value::Type::kNumber:
          appendNumber(out, v.asNumber());
          break;
        default:  // a string
          // Strings are not quoted or escaped, so a list of "a b" and a list of "a" and "b" both
          // print as "[a b]".
          out += v.asString();
      }
      return true;
    }
    bool enter(bool list, size_t, size_t) {
      out += list ? "[" : "map[";
      return true;
    }
    void item(size_t index, size_t) {
      if (index > 0) out.push_back(' ');
    }
    void member(const std::string& key, size_t index, size_t) {
      if (index > 0) out.push_back(' ');
      out += key;
      out.push_back(':');
    }
    // Lists and maps both close with "]", so the kind is not needed.
    void leave(bool, size_t, size_t) { out.push_back(']'); }
  };
  json::walk(root, Writer{out});
}

std::string defaultText(const Value& v) {
  std::string s;
  appendDefaultText(s, v);
  return s;
}

}  // namespace nextboot::tmpl
