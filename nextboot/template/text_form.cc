/*
 * Turns JSON values, string maps and numbers into the plain text that templates print. The
 * string-returning functions start an empty string and hand it to an appending one, so nested
 * output grows in a single buffer. Containers are walked with an explicit stack of open levels,
 * and numbers are rebuilt from the digits and exponent that std::to_chars yields.
 */
#include "nextboot/template/text_form.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "nextboot/base/map_text.h"

namespace nextboot {
namespace {

void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    // The plus sign is written out for positive infinity, unlike for finite numbers.
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  // The sign is read from the text rather than by comparing d with 0, so negative zero keeps it
  // and prints as -0.
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a '+' has to be stepped over first.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (neg) out.push_back('-');
  // The exponent alone picks the form: 999999.5 has exponent 5 and stays positional, while 1000000
  // has exponent 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to two digits, as in 1e-05; three digits stay as they are.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.0001 the exponent is -4, which gives three zeros before the digit 1.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // 0 <= exp <= 5: the point falls after digit exp.
  size_t intDigits = static_cast<size_t>(exp) + 1;
  // 100000 has the one digit 1 and intDigits 6, so five zeros follow; 123456.5 has seven digits
  // and is split after the sixth.
  if (nd <= intDigits) {
    out.append(digits, nd);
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
  // Documents may nest thousands of levels deep: nesting is followed with a
  // stack of our own, not the call stack.
  struct Level {
    // One of list and map is set, the other null. For a list, index is the next element; for a
    // map, it is the next entry and index just counts those written.
    const List* list;
    const Map* map;
    size_t index;
    Map::const_iterator it;
  };
  std::vector<Level> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->type()) {
      case Value::Type::kNull:
        out += "<nil>";
        break;
      case Value::Type::kBool:
        out += v->asBool() ? "true" : "false";
        break;
      case Value::Type::kNumber:
        appendNumber(out, v->asNumber());
        break;
      case Value::Type::kString:
        out += v->asString();
        break;
      case Value::Type::kList:
        out.push_back('[');
        stack.push_back({&v->asList(), nullptr, 0, {}});
        break;
      case Value::Type::kMap:
        out += "map[";
        stack.push_back({nullptr, &v->asMap(), 0, v->asMap().begin()});
        break;
    }
    // On to the next value, closing the containers that are done.
    for (;;) {
      if (stack.empty()) return;
      // Fetched anew on each pass, because a push_back above may have moved the levels.
      Level& top = stack.back();
      if (top.list && top.index < top.list->size()) {
        if (top.index > 0) out.push_back(' ');
        // The index moves on before the element is visited, so the walk resumes at the next one
        // once a nested container closes.
        v = &(*top.list)[top.index++];
        break;
      }
      if (top.map && top.it != top.map->end()) {
        if (top.index++ > 0) out.push_back(' ');
        out += top.it->first;
        out.push_back(':');
        v = &top.it->second;
        ++top.it;
        break;
      }
      // Both "[" and "map[" are closed by the same bracket, so the kind of level no longer matters
      // here.
      out.push_back(']');
      stack.pop_back();
    }
  }
}

std::string defaultText(const Value& v) {
  std::string s;
  appendDefaultText(s, v);
  return s;
}

std::string defaultText(const StringMap& m) {
  std::string out;
  appendMapText(out, m, [](std::string& text, const std::string& value) { text += value; });
  return out;
}

}  // namespace nextboot
