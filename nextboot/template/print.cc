// printf-style formatting of template values, following the verbs, flags
// and error forms ("%!d(string=x)") that configuration authors know.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "nextboot/base/quote.h"
#include "nextboot/base/unicode.h"
#include "nextboot/base/utf8.h"
#include "nextboot/template/text_form.h"
#include "nextboot/template/value.h"
#include "util/hex.h"

namespace nextboot::tmpl {

using json::Value;
namespace {

// Widths, precisions and argument indexes past this are not numbers: a
// format cannot ask for a megabyte of padding.
constexpr int kTooLarge = 1000000;

// Widths count characters, not bytes, so padding is computed from this. A byte that doesn't decode
// still advances the view, and counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t len;
    decodeRune(s, &len);
    s.remove_prefix(len);
    ++n;
  }
  return n;
}

// A character in single quotes, escaped as in a quoted string except for
// the quotes themselves: '"' needs no escape, '\'' does. U+FFFD stands as
// itself; it is also what an invalid character became.
void appendQuotedRune(std::string& out, char32_t r) {
  std::string s;
  appendRune(s, r);
  std::string q = quote(s);  // "..." with escapes
  std::string body = q.substr(1, q.size() - 2);
  if (body == "\\\"") body = "\"";
  if (body == "'") body = "\\'";
  // U+FFFD is written as itself, whatever quote() made of it.
  if (r == kRuneError && s == "\xEF\xBF\xBD") body = "\xEF\xBF\xBD";
  out.push_back('\'');
  out += body;
  out.push_back('\'');
}

// Escapes every non-ASCII character, as the + flag asks. The quoting comes
// first and the escaping runs over its output, so the escapes that quote()
// already made (\xff for a byte that is not UTF-8) stay as they are.
std::string quoteASCII(std::string_view s) {
  std::string q = quote(s);
  std::string out;
  std::string_view v = q;
  while (!v.empty()) {
    size_t len;
    char32_t r = decodeRune(v, &len);
    if (r < 0x80 || (r == kRuneError && len == 1)) {
      out.append(v.substr(0, len));
    } else {
      char buf[16];
      if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      out += buf;
    }
    v.remove_prefix(len);
  }
  return out;
}

// A float in hexadecimal: [-]0x1.hhhp+dd (0x0p+00 for zero), with `prec`
// hex digits after the point (rounded half to even), or as many as the
// value needs when `prec` < 0. Subnormals are normalised.
std::string hexFloat(double v, char32_t verb, int prec) {
  // Splits the double into its 11 exponent bits and 52 fraction bits. A normal number has an
  // implied leading 1, added back at bit 52. An exponent field of 0 means there is none, and the
  // value uses the same scale as field 1.
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0) {
    ++exp;
  } else {
    mant |= uint64_t{1} << 52;
  }
  exp -= 1023;
  if (mant == 0) exp = 0;
  // The leading 1, if any, at bit 60.
  mant <<= 60 - 52;
  // Shifts a subnormal up until its leading 1 sits at bit 60, lowering the exponent to match. Zero
  // has no bit to find, so the test on mant is what ends the loop.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds to prec hex digits. From 15 digits on, no bits remain below the cut, and the shift
  // counts here would go out of range.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec) * 4;
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Bits below the cut are scaled so that 1<<59 is exactly half. Or-ing in the lowest kept bit
    // makes a tie round up only when that bit is odd. For 1.5 with prec 0, extra is 1<<59 and mant
    // is 1, so mant becomes 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding carried into the next binary place, so halve and raise the exponent to keep a
    // single leading 1. The 1.5 above ends as 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = verb == 'x' ? util::kHexLower : util::kHexUpper;
  std::string out;
  if (std::signbit(v)) out += '-';
  out += '0';
  out += static_cast<char>(verb);
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading digit off the top, so the next hex digit is always in the highest four
  // bits.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += verb == 'x' ? 'p' : 'P';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// One printf run: the flags, width and precision of the verb at hand, and
// whether the arguments were taken out of order ("%[2]d"), after which an
// unused argument is no longer an EXTRA.
class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}

  // Leaves reordered_ and goodArgNum_ alone. They belong to the format string rather than to one
  // directive's flags, and doPrintf resets them itself.
  void clearFlags() {
    plus_ = minus_ = sharp_ = space_ = zero_ = sharpV_ = plusV_ = false;
    wid_ = prec_ = 0;
    widPresent_ = precPresent_ = false;
  }

  void doPrintf(std::string_view format, const TValue* a, size_t n);
  void printArg(const TValue& arg, char32_t verb) { printValue(arg, verb, 0, &arg); }

 private:
  void writePadding(int n) {
    if (n <= 0) return;
    // zero_ applies to strings too. Formatters that must not get leading zeros switch it off
    // around the call and restore it, because the next element of a container reads the same
    // flags.
    buf_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
  }
  // Widths count characters, not bytes.
  void pad(std::string_view s) {
    if (!widPresent_ || wid_ == 0) {
      buf_ += s;
      return;
    }
    // Negative when the text is wider than the field. writePadding ignores that, so text is never
    // cut to the width.
    int w = wid_ - static_cast<int>(runeCount(s));
    if (!minus_) {
      writePadding(w);
      buf_ += s;
    } else {
      buf_ += s;
      writePadding(w);
    }
  }
  // Precision on a string counts characters, so the cut never falls inside a multi-byte sequence.
  std::string_view truncate(std::string_view s) const {
    if (!precPresent_) return s;
    size_t n = 0;
    for (int i = 0; i < prec_ && n < s.size(); ++i) {
      size_t len;
      decodeRune(s.substr(n), &len);
      n += len;
    }
    return s.substr(0, n);
  }

  // A verb that does not fit the value prints as %!VERB(TYPE=VALUE), the
  // value in its default form, so that a wrong format still shows what it
  // was given; nothing prints as %!VERB(<nil>).
  void badVerb(char32_t verb, const TValue* arg) {
    buf_ += "%!";
    appendRune(buf_, verb);
    buf_ += '(';
    if (arg && arg->kind != Kind::Missing && arg->kind != Kind::Nil) {
      buf_ += typeName(*arg);
      buf_ += '=';
      printValue(*arg, 'v', 0, arg);
    } else {
      buf_ += "<nil>";
    }
    buf_ += ')';
  }

  void fmtString(std::string_view s, char32_t verb, const TValue* arg);
  void fmtSx(std::string_view s, char digitX);
  void fmtQ(std::string_view s);
  void fmtInteger(uint64_t u, bool isSigned, char32_t verb, const TValue* arg);
  void fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper);
  void fmtFloat(double v, char32_t verb, const TValue* arg);
  void fmtFloatWith(double v, char verb, int prec);
  void printValue(const TValue& v, char32_t verb, int depth, const TValue* self);
  void printEntry(std::string_view key, const TValue& val, char32_t verb, int depth);

  // A reference, so the string must outlive the Printer. Output is appended and existing content
  // is kept.
  std::string& buf_;
  bool plus_ = false, minus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool sharpV_ = false, plusV_ = false;
  int wid_ = 0, prec_ = 0;
  bool widPresent_ = false, precPresent_ = false;
  bool reordered_ = false, goodArgNum_ = true;
};

void Printer::fmtString(std::string_view s, char32_t verb, const TValue* arg) {
  switch (verb) {
    case 'v':
      if (sharpV_) {
        fmtQ(s);
      } else {
        pad(truncate(s));
      }
      return;
    case 's':
      pad(truncate(s));
      return;
    case 'x':
      fmtSx(s, 'x');
      return;
    case 'X':
      fmtSx(s, 'X');
      return;
    case 'q':
      fmtQ(s);
      return;
  }
  badVerb(verb, arg);
}

// %x of a text: two hex digits a byte. # puts 0x before the digits, and
// before every byte when the space flag separates them (0x68 0x69). The
// width is computed ahead, since the digits are written straight out.
void Printer::fmtSx(std::string_view s, char digitX) {
  const char* digits = digitX == 'x' ? util::kHexLower : util::kHexUpper;
  int length = static_cast<int>(s.size());
  // For hex output the precision counts input bytes, not characters or output digits.
  if (precPresent_ && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width > 0) {
    if (space_) {
      // With both flags each byte takes four characters, plus a space between bytes. Two bytes
      // need 2*2*2+1 = 9, as in "0x68 0x69". With # alone there is one 0x for the whole string.
      if (sharp_) width *= 2;
      width += length - 1;
    } else if (sharp_) {
      width += 2;
    }
  } else {
    // Nothing to print, so the field is all padding and no 0x appears.
    if (widPresent_) writePadding(wid_);
    return;
  }
  if (widPresent_ && wid_ > width && !minus_) writePadding(wid_ - width);
  if (sharp_) {
    buf_ += '0';
    buf_ += digitX;
  }
  for (int i = 0; i < length; ++i) {
    if (space_ && i > 0) {
      buf_ += ' ';
      if (sharp_) {
        buf_ += '0';
        buf_ += digitX;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (widPresent_ && wid_ > width && minus_) writePadding(wid_ - width);
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  // %#q uses backquotes when the text can stand in them unchanged: no
  // backquote, no control character but tab, no byte order mark and
  // nothing that is not UTF-8.
  if (sharp_) {
    bool ok = true;
    for (size_t i = 0; i < s.size();) {
      size_t len;
      char32_t r = decodeRune(s.substr(i), &len);
      // Raw backquoted text has no escapes, so it is used only if the string holds no backquote,
      // invalid byte, byte order mark or control character other than tab. Otherwise the escaped
      // form below is used.
      if ((len == 1 && r == kRuneError) || r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') ||
          r == 0x7F) {
        ok = false;
        break;
      }
      i += len;
    }
    if (ok) {
      pad("`" + std::string(s) + "`");
      return;
    }
  }
  pad(plus_ ? quoteASCII(s) : quote(s));
}

void Printer::fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, bool upper) {
  const char* digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Unsigned negation gives the right magnitude even for the smallest int64, where signed negation
  // would overflow.
  if (negative) u = 0 - u;
  // The precision is the least number of digits; zero of them prints
  // nothing for 0. Without one, the 0 flag pads with zeros up to the width,
  // leaving room for the sign.
  int prec = 0;
  if (precPresent_) {
    prec = prec_;
    // An explicit precision of 0 prints the value 0 as no digits at all, just blanks for the
    // width.
    if (prec == 0 && u == 0) {
      bool old = zero_;
      zero_ = false;
      writePadding(wid_);
      zero_ = old;
      return;
    }
  } else if (zero_ && widPresent_) {
    // Zero padding is done by raising the digit count, so the zeros land after the sign. "%+05d"
    // of 42 gives prec 5-1 = 4, hence "+0042". An explicit precision overrides this: "%08.3d" of 5
    // is "005" after five blanks.
    prec = wid_;
    if (negative || plus_ || space_) --prec;
  }
  // Built backwards, least significant digit first, then reversed.
  std::string num;
  do {
    num.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u);
  while (static_cast<int>(num.size()) < prec) num.push_back('0');
  if (sharp_) {
    if (base == 2) {
      num += "b0";
    } else if (base == 8) {
      // The octal prefix is a single 0, left out when precision or the value itself already put
      // one in front.
      if (num.back() != '0') num.push_back('0');
    } else if (base == 16) {
      num.push_back(digits[16]);
      num.push_back('0');
    }
  }
  if (verb == 'O') num += "o0";
  if (negative) {
    num.push_back('-');
  } else if (plus_) {
    num.push_back('+');
  } else if (space_) {
    num.push_back(' ');
  }
  std::string s(num.rbegin(), num.rend());
  bool old = zero_;
  // Any zeros are already in the digits, so the rest of the width must be blanks, or zeros would
  // appear before the sign.
  zero_ = false;
  pad(s);
  zero_ = old;
}

void Printer::fmtInteger(uint64_t u, bool isSigned, char32_t verb, const TValue* arg) {
  switch (verb) {
    case 'v':
      // %#v shows a byte in hex (0x61), as its type's literal syntax does.
      if (sharpV_ && !isSigned) {
        bool old = sharp_;
        sharp_ = true;
        fmtIntegerBase(u, 16, false, 'v', false);
        sharp_ = old;
      } else {
        fmtIntegerBase(u, 10, isSigned, verb, false);
      }
      return;
    case 'd':
      fmtIntegerBase(u, 10, isSigned, verb, false);
      return;
    case 'b':
      fmtIntegerBase(u, 2, isSigned, verb, false);
      return;
    case 'o':
    case 'O':
      fmtIntegerBase(u, 8, isSigned, verb, false);
      return;
    case 'x':
      fmtIntegerBase(u, 16, isSigned, verb, false);
      return;
    case 'X':
      fmtIntegerBase(u, 16, isSigned, verb, true);
      return;
    case 'c': {
      // Surrogates and values past U+10FFFF become kRuneError. A negative Int arrives here as a
      // huge unsigned number and takes the same path.
      char32_t r =
          u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? kRuneError : static_cast<char32_t>(u);
      std::string s;
      appendRune(s, r);
      pad(s);
      return;
    }
    case 'q': {
      char32_t r =
          u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? kRuneError : static_cast<char32_t>(u);
      std::string s;
      appendQuotedRune(s, r);
      if (plus_ && r >= 0x80) {
        char tmp[16];
        std::snprintf(tmp, sizeof tmp, r < 0x10000 ? "'\\u%04x'" : "'\\U%08x'",
                      static_cast<unsigned>(r));
        s = tmp;
      }
      pad(s);
      return;
    }
    case 'U': {
      // At least four hex digits, more as the precision asks; # adds the
      // character when it prints. Never padded with zeros.
      std::string hex;
      // Collects digits lowest first and tests after the push, so 0 still yields one digit.
      for (uint64_t x = u;; x >>= 4) {
        hex.push_back(util::kHexUpper[x & 0xF]);
        if (x < 16) break;
      }
      size_t prec = precPresent_ && prec_ > 4 ? static_cast<size_t>(prec_) : 4;
      if (hex.size() < prec) hex.append(prec - hex.size(), '0');
      std::string s = "U+";
      s.append(hex.rbegin(), hex.rend());
      // The range check comes first because the cast to char32_t would drop the high bits of a
      // larger number.
      if (sharp_ && u <= 0x10FFFF && isPrintRune(static_cast<char32_t>(u))) {
        s += " '";
        appendRune(s, static_cast<char32_t>(u));
        s += "'";
      }
      bool old = zero_;
      zero_ = false;
      pad(s);
      zero_ = old;
      return;
    }
  }
  badVerb(verb, arg);
}

// The number in one of the float verbs; `prec` < 0 asks for the fewest
// digits that read back the same.
void Printer::fmtFloatWith(double v, char verb, int prec) {
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else if (verb == 'b') {
    // Prints the integer mantissa and a power of two, both in decimal. The extra 52 in the bias
    // accounts for treating the fraction as an integer: 1.0 gives 4503599627370496p-52.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    int64_t exp = static_cast<int64_t>((bits >> 52) & 0x7FF);
    uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023 + 52;
    num = (std::signbit(v) ? "-" : "") + std::to_string(mant) + "p" + (exp >= 0 ? "+" : "") +
          std::to_string(exp);
  } else if ((verb == 'g' || verb == 'G') && prec < 0) {
    num = formatNumber(v);
    if (verb == 'G') {
      for (char& c : num) {
        if (c == 'e') c = 'E';
      }
    }
  } else if (verb == 'x' || verb == 'X') {
    num = hexFloat(v, verb, prec);
  } else {
    char tmp[32];
    int n;
    switch (verb) {
      case 'e':
        n = std::snprintf(tmp, sizeof tmp, "%.*e", prec, v);
        break;
      case 'E':
        n = std::snprintf(tmp, sizeof tmp, "%.*E", prec, v);
        break;
      case 'g':
        n = std::snprintf(tmp, sizeof tmp, "%.*g", prec, v);
        break;
      case 'G':
        n = std::snprintf(tmp, sizeof tmp, "%.*G", prec, v);
        break;
      default:
        n = std::snprintf(tmp, sizeof tmp, "%.*f", prec, v);
        break;
    }
    // snprintf returns the full length without the terminator, so a result of 32 or more was cut
    // short. Large values with %f or a high precision get there, and are formatted again into a
    // buffer of the exact size.
    if (n < static_cast<int>(sizeof tmp)) {
      num = tmp;
    } else {
      num.resize(static_cast<size_t>(n) + 1);
      switch (verb) {
        case 'e':
          std::snprintf(num.data(), num.size(), "%.*e", prec, v);
          break;
        case 'E':
          std::snprintf(num.data(), num.size(), "%.*E", prec, v);
          break;
        case 'g':
          std::snprintf(num.data(), num.size(), "%.*g", prec, v);
          break;
        case 'G':
          std::snprintf(num.data(), num.size(), "%.*G", prec, v);
          break;
        default:
          std::snprintf(num.data(), num.size(), "%.*f", prec, v);
          break;
      }
      num.resize(static_cast<size_t>(n));
    }
  }
  // Every number gets a sign first, so that the flags below treat them
  // all alike; a '+' that no flag asked for is dropped at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  // Infinities and NaN are never padded with zeros, and NaN takes a sign
  // only when a flag asks for one.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = zero_;
    zero_ = false;
    if (num[1] == 'N' && !space_ && !plus_) num = num.substr(1);
    pad(num);
    zero_ = old;
    return;
  }
  if (sharp_ && verb != 'b') {
    // Keep a decimal point and, for %g and %x, fill up to the precision
    // (six digits by default) with zeros. The digits are counted from the
    // first one that is not zero; for %x that is the x of "0x".
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool hasPoint = false, sawNonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // Sets the exponent aside so that the point and zeros go before it. With x, 'e' is a hex
        // digit and doesn't end the number.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        sawNonzero = sawNonzero || c != '0';
        if (sawNonzero) --digits;
      }
    }
    if (!hasPoint) {
      // A lone 0 was not counted above because it is not a nonzero digit, yet it uses up one
      // place. "%#.3g" gives "0.00" for 0 and "1.00" for 1.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  // Zero padding goes between the sign and the digits.
  if (plus_ || num[0] != '+') {
    // Writes the sign before the zeros: "%+08.2f" of 3.14159 is "+", three zeros, then "3.14".
    if (zero_ && widPresent_ && wid_ > static_cast<int>(num.size())) {
      buf_ += num[0];
      writePadding(wid_ - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

// Sets the default precision: -1 for the shortest form, or 6 for the fixed and exponent verbs. An
// explicit precision replaces either one.
void Printer::fmtFloat(double v, char32_t verb, const TValue* arg) {
  int prec;
  switch (verb) {
    // %v is the shortest form that reads back (as %g without precision);
    // the fixed forms default to six digits after the point.
    case 'v':
      verb = 'g';
      prec = -1;
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      prec = -1;
      break;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      prec = 6;
      break;
    default:
      badVerb(verb, arg);
      return;
  }
  if (precPresent_) prec = prec_;
  if (sharpV_) {
    fmtFloatWith(v, 'g', prec);
    return;
  }
  fmtFloatWith(v, static_cast<char>(verb), prec);
}

void Printer::printEntry(std::string_view key, const TValue& val, char32_t verb, int depth) {
  // Keys take the width and precision like any value (quoted for %#v).
  TValue k = TValue::ref(key);
  // The key is passed as its own self, so a verb that doesn't suit strings reports the key and not
  // the whole map.
  printValue(k, verb, depth + 1, &k);
  buf_ += ':';
  printValue(val, verb, depth + 1, &val);
}

// Containers recurse with the same verb and flags, so width and precision apply to each element,
// not to the brackets: "%03d" on Int elements 1 and 2 gives "[001 002]". self is the value badVerb
// reports. A depth above 0 marks an element of a container.
void Printer::printValue(const TValue& v, char32_t verb, int depth, const TValue* self) {
  // Inside a container a null reads <nil> whatever the verb.
  if (v.kind == Kind::Nil && depth > 0) {
    buf_ += sharpV_ ? "interface {}(nil)" : "<nil>";
    return;
  }
  // %T prints the argument's type, cut to the precision, and never looks
  // inside it.
  if (verb == 'T' && depth == 0) {
    if (v.kind == Kind::Missing || v.kind == Kind::Nil) {
      pad("<nil>");
    } else {
      pad(truncate(typeName(v)));
    }
    return;
  }
  switch (v.kind) {
    case Kind::Missing:
    case Kind::Nil:
      if (verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(verb, nullptr);
      }
      return;
    case Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(v.b ? "true" : "false");
      } else {
        badVerb(verb, self);
      }
      return;
    case Kind::Int:
      fmtInteger(static_cast<uint64_t>(v.i), true, verb, self);
      return;
    case Kind::Uint8:
      fmtInteger(static_cast<uint64_t>(v.i), false, verb, self);
      return;
    case Kind::Float:
      fmtFloat(v.f, verb, self);
      return;
    case Kind::String:
      fmtString(v.s(), verb, self);
      return;
    case Kind::List: {
      if (sharpV_) {
        buf_ += "[]interface {}{";
      } else {
        buf_ += '[';
      }
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) buf_ += sharpV_ ? ", " : " ";
        first = false;
        TValue ev = TValue::json(e);
        printValue(ev, verb, depth + 1, &ev);
      }
      buf_ += sharpV_ ? '}' : ']';
      return;
    }
    case Kind::Map:
    case Kind::Object: {
      // Members come in byte order of their keys, for JSON maps and for the
      // caller's types alike (forEach promises that order), so the output
      // never depends on how a map was built.
      if (sharpV_) {
        buf_ += typeName(v);
        if (v.kind == Kind::Object && v.obj->isNil(v.p)) {
          buf_ += "(nil)";
          return;
        }
        buf_ += '{';
      } else {
        buf_ += "map[";
      }
      bool first = true;
      auto sep = [&] {
        if (!first) buf_ += sharpV_ ? ", " : " ";
        first = false;
      };
      if (v.kind == Kind::Map) {
        for (const auto& [k, e] : v.map()) {
          sep();
          printEntry(k, TValue::json(e), verb, depth);
        }
      } else {
        v.obj->forEach(v.p, [&](std::string_view k, const TValue& e) {
          sep();
          printEntry(k, e, verb, depth);
          return true;
        });
      }
      buf_ += sharpV_ ? '}' : ']';
      return;
    }
  }
}

// Reads decimal digits from *i and leaves *i on the first character after them. With no digits,
// isnum is false. A number that grows too large also gives false and moves *i to the end, so a
// format holding one finishes as %!(NOVERB).
int parsenum(std::string_view s, size_t* i, bool* isnum) {
  int num = 0;
  *isnum = false;
  size_t end = s.size();
  if (*i >= end) return 0;
  for (; *i < end && s[*i] >= '0' && s[*i] <= '9'; ++*i) {
    if (num > kTooLarge) {
      *i = end;
      *isnum = false;
      return 0;
    }
    num = num * 10 + (s[*i] - '0');
    *isnum = true;
  }
  return num;
}

// A width or precision taken from the arguments ("%*d"): only an integer
// will do, and it uses up the argument whether or not it is one.
bool intFromArg(const TValue* a, size_t n, size_t* argNum, int* out) {
  bool ok = false;
  *out = 0;
  if (*argNum < n) {
    const TValue& v = a[*argNum];
    if (v.kind == Kind::Int || v.kind == Kind::Uint8) {
      ok = true;
      if (v.i > kTooLarge || v.i < -kTooLarge) {
        ok = false;
      } else {
        *out = static_cast<int>(v.i);
      }
    }
    ++*argNum;
  }
  if (!ok) *out = 0;
  return ok;
}

// The format is read once, left to right. Problems never stop the run;
// each prints in place as %!VERB(BADINDEX), %!VERB(MISSING), %!(NOVERB),
// %!(BADWIDTH), %!(BADPREC), and arguments left over as %!(EXTRA ...), so
// that a faulty format still produces text that shows the fault.
void Printer::doPrintf(std::string_view format, const TValue* a, size_t n) {
  size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  reordered_ = false;

  auto argNumber = [&](size_t* i) {
    if (*i >= end || format[*i] != '[') return false;
    // Set even when the index turns out bad, since any use of '[' turns off the check for extra
    // arguments at the end.
    reordered_ = true;
    // [n]: one-based.
    std::string_view f = format.substr(*i);
    // Without a closing ']' only the '[' is skipped, and parsing goes on after it. "%[2d"
    // therefore reads 2 as a width and ends as %!d(BADINDEX).
    size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (f.size() >= 3) {
      for (size_t k = 1; k < f.size(); ++k) {
        if (f[k] == ']') {
          size_t j = 1;
          bool isnum;
          int num = parsenum(f.substr(0, k), &j, &isnum);
          // parsenum also stops at the end when a number is too large, so j alone proves nothing
          // and isnum must be tested too.
          if (!isnum || j != k) {
            wid = k + 1;
          } else {
            index = num - 1;
            wid = k + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < n) {
      argNum = static_cast<size_t>(index);
      *i += wid;
      return true;
    }
    goodArgNum_ = false;
    *i += wid;
    return ok;
  };

  for (size_t i = 0; i < end;) {
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;
    clearFlags();
    // Flags, then the common case of a plain lower-case verb at once; the
    // rest (widths, precisions, indexes, upper-case verbs) below.
    bool simple = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        sharp_ = true;
      } else if (c == '0') {
        zero_ = !minus_;
      } else if (c == '+') {
        plus_ = true;
      } else if (c == '-') {
        minus_ = true;
        zero_ = false;
      } else if (c == ' ') {
        space_ = true;
      } else {
        // Shortcut for a lowercase verb right after the flags. When no argument is left it isn't
        // taken, and the general path below writes the MISSING form.
        if (c >= 'a' && c <= 'z' && argNum < n) {
          // For %v, # and + change the form (literal syntax) rather than
          // the number, so they move to flags of their own.
          if (c == 'v') {
            // For 'v' the # and + flags move out of sharp_ and plus_, so nested numbers don't pick
            // up a prefix or sign from them.
            sharpV_ = sharp_;
            sharp_ = false;
            plusV_ = plus_;
            plus_ = false;
          }
          printArg(a[argNum], static_cast<char32_t>(c));
          ++argNum;
          ++i;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    afterIndex = argNumber(&i);
    if (i < end && format[i] == '*') {
      ++i;
      widPresent_ = intFromArg(a, n, &argNum, &wid_);
      if (!widPresent_) buf_ += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment, which also rules out zero padding,
      // just as the '-' flag does.
      if (wid_ < 0) {
        wid_ = -wid_;
        minus_ = true;
        zero_ = false;
      }
      afterIndex = false;
    } else {
      wid_ = parsenum(format, &i, &widPresent_);
      // An index must stand directly before a '*' or the verb. In "%[3]5d" it precedes a literal
      // width, so the directive is a BADINDEX.
      if (afterIndex && widPresent_) goodArgNum_ = false;
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;
      afterIndex = argNumber(&i);
      if (i < end && format[i] == '*') {
        ++i;
        precPresent_ = intFromArg(a, n, &argNum, &prec_);
        if (prec_ < 0) {
          prec_ = 0;
          precPresent_ = false;
        }
        if (!precPresent_) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        prec_ = parsenum(format, &i, &precPresent_);
        // A point with no digits after it means precision 0, not the default precision.
        if (!precPresent_) {
          prec_ = 0;
          precPresent_ = true;
        }
      }
    }
    if (!afterIndex) afterIndex = argNumber(&i);
    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    size_t len = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb >= 0x80) verb = decodeRune(format.substr(i), &len);
    i += len;
    // Tested before the argument checks, so "%%" needs no argument and uses none up.
    if (verb == '%') {
      buf_ += '%';
    } else if (!goodArgNum_) {
      // The error forms for a bad index or missing argument leave argNum alone, so the next
      // directive starts from the same place.
      buf_ += "%!";
      appendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= n) {
      buf_ += "%!";
      appendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        sharpV_ = sharp_;
        sharp_ = false;
        plusV_ = plus_;
        plus_ = false;
      }
      printArg(a[argNum], verb);
      ++argNum;
    }
  }
  // Leftover arguments are reported unless an index was used, because then argNum no longer tells
  // which ones were printed.
  if (!reordered_ && argNum < n) {
    // Without this the last directive's width and flags would shape the leftover values.
    clearFlags();
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < n; ++k) {
      if (k > argNum) buf_ += ", ";
      if (a[k].kind == Kind::Missing || a[k].kind == Kind::Nil) {
        buf_ += "<nil>";
      } else {
        buf_ += typeName(a[k]);
        buf_ += '=';
        printArg(a[k], 'v');
      }
    }
    buf_ += ')';
  }
}

bool isStringArg(const TValue& v) { return v.kind == Kind::String; }

}  // namespace

void sprintf(std::string& out, std::string_view format, const TValue* args, size_t n) {
  Printer p(out);
  p.doPrintf(format, args, n);
}

// Formats each operand as a plain %v. The operands 1, 2, "a", 3 give "1 2a3": only the first pair
// has no string in it.
void sprint(std::string& out, const TValue* args, size_t n) {
  Printer p(out);
  for (size_t i = 0; i < n; ++i) {
    // A space goes between operands when neither is a string.
    if (i > 0 && !isStringArg(args[i]) && !isStringArg(args[i - 1])) out += ' ';
    p.clearFlags();
    p.printArg(args[i], 'v');
  }
}

// Unlike sprint, puts a space between all operands, strings included, and ends with a newline even
// when n is 0.
void sprintln(std::string& out, const TValue* args, size_t n) {
  Printer p(out);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    p.clearFlags();
    p.printArg(args[i], 'v');
  }
  out += '\n';
}

// Strings, floats and ints are appended directly, as there is no width or flag to apply. The other
// kinds go through a Printer as %v.
void printDefault(std::string& out, const TValue& v) {
  // The common kinds need no printer.
  switch (v.kind) {
    case Kind::String:
      out += v.s();
      return;
    case Kind::Float:
      out += formatNumber(v.f);
      return;
    case Kind::Int:
      out += std::to_string(v.i);
      return;
    default:
      break;
  }
  Printer p(out);
  p.clearFlags();
  p.printArg(v, 'v');
}

}  // namespace nextboot::tmpl
