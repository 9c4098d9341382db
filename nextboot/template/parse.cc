#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "fmt/format.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/utf8.h"
#include "nextboot/template/internal/funcs.h"
#include "nextboot/template/internal/lex.h"
#include "nextboot/template/internal/node.h"
#include "nextboot/template/internal/stack.h"
#include "nextboot/template/template.h"
#include "util/hex.h"

namespace nextboot::tmpl {
namespace {

// Parse errors leave by this exception; it never escapes `parse`. The
// parser recurses as deep as the text nests, and the first error ends the
// whole parse: one throw unwinds every level at once, where returned
// errors would have to be checked at each of them.
struct ParseFailure {
  // The complete message, with template name and line, as errorAt() builds it.
  std::string text;
};

// Nesting past the bound of the engine's own stacks.
constexpr std::string_view kTooDeep = "max expression depth exceeded";

// Relies on the order of ItemType: the keywords come last and Block is the first of them.
bool isKeyword(ItemType t) { return t >= ItemType::Block; }

int hexVal(char c) { return util::hexDigitValue(c); }

// One character of a quoted literal starting at `s`, escapes decoded.
// `*rawByte` tells that the result is a single byte (\x, octal escapes):
// "\xff" is the byte 0xff, while "\u00ff" is the character, two bytes of
// UTF-8. A byte of the text that is not UTF-8 reads as U+FFFD, as the
// language reads every text as UTF-8.
bool unquoteChar(std::string_view& s, char quote, char32_t* r, bool* rawByte) {
  *rawByte = false;
  // `s` must not be empty. On success the character is removed from it; on failure an escape may
  // be left half consumed.
  unsigned char c = static_cast<unsigned char>(s[0]);
  // A bare closing quote is refused, which is how number() comes to reject ''.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    size_t len;
    *r = decodeRune(s, &len);
    s.remove_prefix(len);
    return true;
  }
  if (c != '\\') {
    *r = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      *r = '\a';
      return true;
    case 'b':
      *r = '\b';
      return true;
    case 'f':
      *r = '\f';
      return true;
    case 'n':
      *r = '\n';
      return true;
    case 'r':
      *r = '\r';
      return true;
    case 't':
      *r = '\t';
      return true;
    case 'v':
      *r = '\v';
      return true;
    case '\\':
      *r = '\\';
      return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: '\"' and "\'" are
      // invalid syntax.
      if (e != quote) return false;
      *r = static_cast<char32_t>(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed by the letter. For \x41, v goes from 0 to 4 to 0x41; with fewer
      // digits than n the escape is refused.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = hexVal(s[i]);
        if (h < 0) return false;
        v = v << 4 | static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        *r = v;
        *rawByte = true;
        return true;
      }
      // \u and \U name characters: surrogates and values past U+10FFFF
      // are none.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      *r = v;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape has exactly three digits: \101 makes v 1, 8 and then 65, which is 'A'.
      // \400 would be 256, too large for a byte.
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (int i = 0; i < 2; ++i) {
        if (s[static_cast<size_t>(i)] < '0' || s[static_cast<size_t>(i)] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[static_cast<size_t>(i)] - '0');
      }
      if (v > 255) return false;
      s.remove_prefix(2);
      *r = v;
      *rawByte = true;
      return true;
    }
  }
  return false;
}

// Turns a literal with its quotes into its value. The last byte is dropped unread, so `q` must be
// a complete literal as the lexer cuts it. On failure `*out` may hold part of the value.
bool unquote(std::string_view q, std::string* out) {
  out->clear();
  if (q.size() < 2) return false;
  char quote = q[0];
  std::string_view in = q.substr(1, q.size() - 2);
  // A raw string takes every byte as written, except carriage returns,
  // which the language drops so that a text reads the same with either
  // line ending.
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return false;
    for (char c : in) {
      // Carriage returns are dropped from raw strings, so CRLF line ends read as LF.
      if (c != '\r') out->push_back(c);
    }
    return true;
  }
  // A quoted literal cannot span lines. The lexer already reports one that
  // tries ("unterminated quoted string"); this keeps unquote() sound on its
  // own.
  if (in.find('\n') != std::string_view::npos) return false;
  // Plain ASCII without escapes is taken as it is.
  bool plain = true;
  for (char c : in) {
    if (c == '\\' || c == quote || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out->assign(in);
    return true;
  }
  while (!in.empty()) {
    char32_t r;
    bool raw;
    if (!unquoteChar(in, quote, &r, &raw)) return false;
    if (raw) {
      out->push_back(static_cast<char>(r));
    } else {
      appendRune(*out, r);
    }
  }
  return true;
}

// Setting bit 0x20 folds an ASCII capital to lower case: 'X' (0x58) becomes 'x' (0x78). `want`
// must be a lower-case letter.
bool lower(char c, char want) { return (c | 0x20) == want; }

// Whether the underscores of a number literal are where the language
// allows them: only between digits, or between a base prefix and a digit
// (1_000, 0x_ff), never doubled, leading or trailing (1__0, _1, 1_).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1], 'b') || lower(s[1], 'o') || lower(s[1], 'x'))) {
    i = 2;
    saw = '0';
    hex = lower(s[1], 'x');
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer syntax with a base prefix (0x, 0o, 0b, or 0 for octal) and
// underscores; no sign. A leading 0 alone means octal, so "09" is no
// integer; it still reads as a float, which is why its error says
// "integer overflow" (see number()).
bool parseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  std::string_view body = s;
  if (s[0] == '0') {
    // At least one character must follow the prefix. "0x" alone drops to the octal case and fails
    // there on the 'x'. A plain leading zero means octal, so 017 reads as 15.
    if (s.size() >= 3 && lower(s[1], 'x')) {
      base = 16, body = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1], 'o')) {
      base = 8, body = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1], 'b')) {
      base = 2, body = s.substr(2);
    } else {
      base = 8, body = s.substr(1);
      if (body.empty()) {
        *out = 0;
        return true;
      }
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  for (char c : body) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = hexVal(c);
    if (d < 0 || d >= base) return false;
    // Refuses a step that would pass UINT64_MAX, without overflowing in the test itself. In base
    // 10 with v = 1844674407370955161, the quotient for d = 5 equals v and the digit is taken; for
    // d = 6 it is one less and the number is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Checked on the whole text, since an underscore may directly follow the prefix.
  if (underscores && !underscoreOK(s)) return false;
  *out = v;
  return true;
}

bool parseInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!parseUint(s, &u)) return false;
  if (neg) {
    // The negative side reaches one further, to 2^63. Unsigned 0 - u maps 2^63 to itself and the
    // cast gives INT64_MIN, with no signed overflow on the way.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

// Floating-point syntax, decimal or hexadecimal (with a "p" exponent), with
// an optional sign and underscores. A value too small to hold reads as
// zero; `*outOfRange` tells a value too large from bad syntax.
bool parseFloat(std::string_view s, double* out, bool* outOfRange = nullptr) {
  if (outOfRange) *outOfRange = false;
  std::string clean;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      clean.push_back(c);
    }
  }
  if (underscores && !underscoreOK(s)) return false;
  std::string_view v = clean;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  // from_chars takes neither a sign nor the "0x" of a hexadecimal float,
  // and it would take a hexadecimal mantissa without its "p" exponent,
  // which the language requires.
  std::chars_format fmtKind = std::chars_format::general;
  if (v.size() >= 2 && v[0] == '0' && lower(v[1], 'x')) {
    v.remove_prefix(2);
    if (v.find_first_of("pP") == std::string_view::npos) return false;
    fmtKind = std::chars_format::hex;
  } else if (v.find_first_of("pP") != std::string_view::npos) {
    return false;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d, fmtKind);
  if (ptr != v.data() + v.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    size_t e = v.find_first_of(fmtKind == std::chars_format::hex ? "pP" : "eE");
    if (e == std::string_view::npos || e + 1 >= v.size() || v[e + 1] != '-') {
      if (outOfRange) *outOfRange = true;
      return false;
    }
    d = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = neg ? -d : d;
  return true;
}

// Why `text`, a complex literal (a number, a sign and an imaginary number
// ending in "i"), does not read as the pair of numbers it looks like: the
// error's text, or nothing when it reads as one. The pair is taken apart
// as a scanner of such pairs does: each part runs from an optional sign
// over the digits, point and exponent of its base, the imaginary part must
// end in "i", and only then are the two parts converted.
std::string complexSyntaxError(std::string_view text) {
  size_t pos = 0;
  auto accept = [&](std::string_view set) {
    if (pos >= text.size() || set.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };
  auto acceptRun = [&](std::string_view set) {
    while (accept(set)) {
    }
  };
  auto part = [&] {
    size_t start = pos;
    if (accept("nN") && accept("aA") && accept("nN")) return text.substr(start, pos - start);
    accept("+-");
    if (accept("iI") && accept("nN") && accept("fF")) return text.substr(start, pos - start);
    std::string_view digits = "0123456789_";
    std::string_view exponent = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exponent = "pP";
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    if (accept(exponent)) {
      accept("+-");
      acceptRun("0123456789_");
    }
    return text.substr(start, pos - start);
  };
  const std::string_view bad = "syntax error scanning complex number";
  std::string_view real = part();
  size_t sign = pos;
  if (!accept("+-")) return std::string(bad);
  part();
  std::string imag(text.substr(sign, pos - sign));
  if (!accept("i")) return std::string(bad);
  for (std::string_view number : {real, std::string_view(imag)}) {
    double f;
    bool range;
    if (!parseFloat(number, &f, &range))
      return fmt::format("strconv.ParseFloat: parsing {}: {}", quote(number),
                         range ? "value out of range" : "invalid syntax");
  }
  return {};
}

// White space as Unicode defines it.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whether `s` holds nothing but white space; a byte that is not valid
// UTF-8 is not white space.
bool isBlank(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    if (!isUnicodeSpace(decodeRune(s, &len))) return false;
    s.remove_prefix(len);
  }
  return true;
}

// A recursive descent over the lexer's items, with up to three items of
// look-ahead: a declaration is known only after "$x", a space and ":=",
// and when it turns out to be none, all three go back.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncNames& funcs, Tree* tree,
         const StackLimit& stack)
      : name_(name), lex_(text), funcs_(funcs), tree_(tree), stack_(stack) {
    vars_.push_back("$");
  }

  void run() {
    auto root = tree_->make(NodeType::List, peek().pos);
    // A define is taken only here, at the top level; inside a list its
    // keyword is an unexpected <define> (see action()).
    while (peek().type != ItemType::EOF_) {
      if (peek().type == ItemType::LeftDelim) {
        // This has to be a copy: next() returns a reference into token_, and the following read
        // overwrites it.
        Item delim = next();
        if (nextNonSpace().type == ItemType::Define) {
          parseDefinition();
          continue;
        }
        // Not a definition, so both items go back and textOrAction() reads the action from its
        // delimiter. A define deeper down does not pass through here and is refused by action().
        backup2(delim);
      }
      auto n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else)
        errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    // The text itself is the template's last definition: it replaces an
    // empty define of its name, and an empty text gives way to a full one.
    auto it = tree_->defs.find(name_);
    if (it != tree_->defs.end()) {
      if (!isEmptyTree(*it->second)) {
        if (!isEmptyTree(*root))
          errorf(fmt::format("template: multiple definition of template {}", quote(name_)));
        root = it->second;
      }
      tree_->defs.erase(it);
    }
    tree_->root = root;
  }

 private:
  // Empty means blank text, or lists of nothing else. One action, even one that prints nothing,
  // makes the tree full. Comments leave no node and do not count.
  static bool isEmptyTree(const Node& n) {
    switch (n.type) {
      case NodeType::List:
        for (const auto& c : n.nodes) {
          if (!isEmptyTree(*c)) return false;
        }
        return true;
      case NodeType::Text:
        return isBlank(n.text);
      default:
        return false;
    }
  }

  // Adds a named template; an empty body never replaces a full one.
  void addDefinition(const std::string& name, Node* body) {
    auto it = tree_->defs.find(name);
    if (it == tree_->defs.end() || isEmptyTree(*it->second)) {
      tree_->defs[name] = std::move(body);
      return;
    }
    // The name already has a full body here. An empty second body is dropped silently; a full one
    // is an error.
    if (!isEmptyTree(*body))
      errorf(fmt::format("template: multiple definition of template {}", quote(name)));
  }

  // The body of a define or block up to its {{end}}, parsed with fresh
  // variables, outside any range and outside any action. A body that ends
  // in anything but {{end}} is reported at `endLine` (0: the line of the
  // last token read).
  Node* definitionBody(std::string_view context, int endLine) {
    // A block may stand inside a range or after declarations, yet its body sees none of that: only
    // $ is known, and a {{break}} cannot refer to the range outside. The saved state returns after
    // the body.
    std::vector<std::string_view> savedVars = std::move(vars_);
    vars_.assign(1, "$");
    int savedRange = rangeDepth_;
    rangeDepth_ = 0;
    actionLine_ = 0;
    Node* stop = nullptr;
    auto body = itemList(&stop);
    if (stop->type != NodeType::End)
      errorAt(endLine ? endLine : token_[0].line,
              fmt::format("unexpected {} in {}", stop->String(), context));
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    return body;
  }

  // Runs after the delimiter and the word define are consumed. The body is parsed before the name
  // is added, so blocks nested in it are stored first.
  void parseDefinition() {
    constexpr std::string_view context = "define clause";
    Item t = nextNonSpace();
    if (t.type != ItemType::String && t.type != ItemType::RawString) unexpected(t, context);
    std::string name;
    // The lexer merely finds the end of a literal; a bad escape such as \q comes to light here.
    if (!unquote(t.val, &name)) errorf("invalid syntax");
    expect(ItemType::RightDelim, context);
    addDefinition(name, definitionBody(context, 0));
  }

  std::string templateName(const Item& t, std::string_view context) {
    if (t.type != ItemType::String && t.type != ItemType::RawString) unexpected(t, context);
    std::string name;
    if (!unquote(t.val, &name)) errorf("invalid syntax");
    return name;
  }

  // The argument is optional: {{template "a"}} has no pipeline, and append() allows for that.
  Node* templateControl() {
    constexpr std::string_view context = "template clause";
    Item t = nextNonSpace();
    auto n = tree_->make(NodeType::Template, t.pos);
    n->str = templateName(t, context);
    if (nextNonSpace().type != ItemType::RightDelim) {
      backup();
      n->pipe = pipeline(context, ItemType::RightDelim);
    }
    return n;
  }

  // A block is a definition and its call in one: the body goes into the definitions, and a
  // Template node with the same name takes its place in the text. The argument is required, since
  // pipeline() refuses an empty value.
  Node* blockControl() {
    constexpr std::string_view context = "block clause";
    Item t = nextNonSpace();
    auto n = tree_->make(NodeType::Template, t.pos);
    std::string name = templateName(t, context);
    n->str = name;
    n->pipe = pipeline(context, ItemType::RightDelim);
    // A body that does not end in {{end}} is reported at the line where
    // the block's action closed.
    addDefinition(name, definitionBody(context, token_[0].line));
    return n;
  }

  // token_[0] is the item last read from the lexer, even if it was put back, so the line can be
  // that of a look-ahead item.
  [[noreturn]] void errorf(const std::string& msg) { errorAt(token_[0].line, msg); }
  [[noreturn]] void errorAt(int line, const std::string& msg) {
    throw ParseFailure{fmt::format("template: {}:{}: {}", name_, line, msg)};
  }

  // Items put back wait in token_ and are handed out from the highest index down, with the newest
  // in token_[0]. The reference holds until the next read, so a caller that reads on must copy the
  // item.
  const Item& next() {
    if (peekCount_ > 0) {
      --peekCount_;
    } else {
      lex_.next(&token_[0]);
    }
    return token_[peekCount_];
  }
  // Offers the item just returned by next() once more; its slot in token_ must still be untouched.
  void backup() { ++peekCount_; }
  void backup2(const Item& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
  // The following reads give t2, then t1, then token_[0], which must still hold the item that came
  // after them.
  void backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peekCount_ = 3;
  }
  const Item& peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    lex_.next(&token_[0]);
    return token_[0];
  }
  const Item& nextNonSpace() {
    for (;;) {
      const Item& t = next();
      if (t.type != ItemType::Space) return t;
    }
  }
  // Spaces before the item are dropped for good; the item alone goes back.
  const Item& peekNonSpace() {
    const Item& t = nextNonSpace();
    backup();
    return t;
  }
  Item expect(ItemType want, std::string_view context) {
    Item t = nextNonSpace();
    if (t.type != want) unexpected(t, context);
    return t;
  }

  // An item as error texts name it: keywords in angle brackets, other
  // text quoted and cut after ten characters, so that a long string in an
  // error does not drown the message.
  static std::string itemText(const Item& i) {
    if (i.type == ItemType::EOF_) return "EOF";
    if (i.type == ItemType::Error) return std::string(i.val);
    if (isKeyword(i.type)) return fmt::format("<{}>", i.val);
    if (i.val.size() > 10) {
      // The cut is made after ten characters, counted by runes, so that a multi-byte one is not
      // split.
      std::string_view v = i.val;
      size_t n = 0;
      for (int k = 0; k < 10 && n < v.size(); ++k) {
        size_t len;
        decodeRune(v.substr(n), &len);
        n += len;
      }
      return quote(v.substr(0, n)) + "...";
    }
    return quote(i.val);
  }

  // The lexer's errors come through here as Error items. While the action
  // they began in is open they name where it started; "unclosed action"
  // becomes "unclosed action started at NAME:LINE" rather than "unclosed
  // action in action started at ...".
  [[noreturn]] void unexpected(const Item& i, std::string_view context) {
    if (i.type == ItemType::Error) {
      std::string extra;
      // An Error item carries its message in val. If the action around it began on another line,
      // that place is added to the message.
      if (actionLine_ != 0 && actionLine_ != i.line) {
        extra = fmt::format(" in action started at {}:{}", name_, actionLine_);
        // "unclosed action" already ends in that word, so " in action" is cut from the addition:
        // for template t the text reads "unclosed action started at t:3".
        if (i.val.ends_with(" action")) extra = extra.substr(std::strlen(" in action"));
      }
      errorf(std::string(i.val) + extra);
    }
    errorf(fmt::format("unexpected {} in {}", itemText(i), context));
  }

  // Counts one level of nesting (of lists or of parentheses).
  struct DepthGuard {
    int* depth;
    DepthGuard(Parser* p, int* d) : depth(d) {
      if (++*depth > kMaxParseDepth) p->errorf(std::string(kTooDeep));
      if (*depth > p->tree_->depth) p->tree_->depth = *depth;
    }
    ~DepthGuard() { --*depth; }
  };

  // Runs `f`, which recurses, on a further stack when this one is full.
  template <typename F>
  Node* deeper(F f) {
    if (!stack_.reached()) return f();
    if (!stack_.own()) throw StackExhausted{};
    Node* n = nullptr;
    NewStack r = onNextStack(&stack_, [&] { n = f(); });
    if (!r.ran) errorf(noStackText(r, kTooDeep));
    return n;
  }

  Node* textOrAction() {
    Item t = nextNonSpace();
    switch (t.type) {
      case ItemType::Text: {
        auto n = tree_->make(NodeType::Text, t.pos);
        n->text = t.val;
        return n;
      }
      case ItemType::LeftDelim: {
        // Lexical errors name the line where their action began, until
        // that action or one nested in it is complete; then there is no
        // action to name until the next one begins.
        actionLine_ = t.line;
        auto n = action();
        actionLine_ = 0;
        return n;
      }
      default:
        unexpected(t, "input");
    }
  }

  Node* action() {
    Item t = nextNonSpace();
    switch (t.type) {
      case ItemType::Block:
        return blockControl();
      case ItemType::Template:
        return templateControl();
      case ItemType::Define:
        unexpected(t, "command");
      case ItemType::Break:
      case ItemType::Continue: {
        bool brk = t.type == ItemType::Break;
        Item n = nextNonSpace();
        if (n.type != ItemType::RightDelim) unexpected(n, brk ? "{{break}}" : "{{continue}}");
        // Tested after the closing delimiter, so {{break x}} is reported for its syntax first.
        if (rangeDepth_ == 0)
          errorf(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        return tree_->make(brk ? NodeType::Break : NodeType::Continue, t.pos);
      }
      case ItemType::Else: {
        // For {{else if}} the word if is only looked at, not consumed; control() finds it as the
        // next item and continues from there.
        Item p = peekNonSpace();
        if (p.type == ItemType::If || p.type == ItemType::With)
          return tree_->make(NodeType::Else, p.pos);
        Item d = expect(ItemType::RightDelim, "else");
        return tree_->make(NodeType::Else, d.pos);
      }
      case ItemType::End: {
        Item d = expect(ItemType::RightDelim, "end");
        return tree_->make(NodeType::End, d.pos);
      }
      case ItemType::If:
        return control(NodeType::If, "if");
      case ItemType::Range:
        return control(NodeType::Range, "range");
      case ItemType::With:
        return control(NodeType::With, "with");
      default:
        break;
    }
    backup();
    Item p = peek();
    auto n = tree_->make(NodeType::Action, p.pos);
    n->pipe = pipeline("command", ItemType::RightDelim);
    return n;
  }

  // The nodes up to an {{end}} or {{else}}, which is returned in `*stop`.
  Node* itemList(Node** stop) {
    // Bodies nest by recursion, so the stack is tested on entry, before an item is read; the call
    // can then be repeated on another stack without loss.
    if (stack_.reached()) return deeper([&] { return itemList(stop); });
    DepthGuard g(this, &nesting_);
    auto list = tree_->make(NodeType::List, peekNonSpace().pos);
    while (peekNonSpace().type != ItemType::EOF_) {
      auto n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        *stop = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  // if, with and range. For the parser, variables declared in the
  // pipeline or the bodies are known up to the {{end}}, else branches
  // included; the executor scopes them to the branch that runs.
  Node* control(NodeType type, std::string_view context) {
    size_t mark = vars_.size();
    auto n = tree_->make(type, 0);
    n->pipe = pipeline(context, ItemType::RightDelim);
    n->pos = n->pipe->pos;
    if (type == NodeType::Range) ++rangeDepth_;
    Node* stop = nullptr;
    n->list = itemList(&stop);
    // Lowered before the else part is parsed, so a {{break}} there refers to an outer range or is
    // an error.
    if (type == NodeType::Range) --rangeDepth_;
    if (stop->type == NodeType::Else) {
      // EOF_ stands for no chaining. An {{else if}} in a range is therefore left to itemList(),
      // which fails with "unexpected <if> in input"; an {{else with}} in an if ends the same way.
      ItemType chained = type == NodeType::If     ? ItemType::If
                         : type == NodeType::With ? ItemType::With
                                                  : ItemType::EOF_;
      if (chained != ItemType::EOF_ && peek().type == chained) {
        // "else if" / "else with": the chained control takes the one {{end}}.
        next();
        // The links of a chain recurse into control(), so a long chain counts as deep nesting.
        DepthGuard g(this, &nesting_);
        n->elseList = tree_->make(NodeType::List, stop->pos);
        n->elseList->nodes.push_back(control(type, context));
      } else {
        n->elseList = itemList(&stop);
        // A second {{else}} also stops the list, and it is refused here.
        if (stop->type != NodeType::End) errorf("expected end; found " + stop->String());
      }
    }
    // Drops the names declared in the pipeline, the body and the else part, which go out of scope
    // together.
    vars_.resize(mark);
    return n;
  }

  // A pipeline: optional declarations ("$x :=", "$x =", and for range
  // "$i, $e :="), then commands separated by "|".
  Node* pipeline(std::string_view context, ItemType end) {
    Item t = peekNonSpace();
    auto pipe = tree_->make(NodeType::Pipe, t.pos);
  decls:
    if (Item v = peekNonSpace(); v.type == ItemType::Variable) {
      next();
      // Whether the variable is being declared or used shows only in the items after it. The space
      // is remembered and put back, since without it operand() would join the two operands of {{$x
      // .y}} into the field access $x.y.
      Item after = peek();
      Item nx = peekNonSpace();
      if (nx.type == ItemType::Assign || nx.type == ItemType::Declare) {
        pipe->isAssign = nx.type == ItemType::Assign;
        nextNonSpace();
        pipe->decl.push_back(variable(v.pos, v.val));
        declare(v.val);
      } else if (nx.type == ItemType::Char && nx.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(variable(v.pos, v.val));
        declare(v.val);
        // Only range takes a second variable (index and element); the
        // second must be a variable, and is read by the next round.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType pt = peekNonSpace().type;
          if (pt == ItemType::Variable || pt == ItemType::RightDelim || pt == ItemType::RightParen)
            goto decls;
          errorf("range can only initialize variables");
        }
        errorf(fmt::format("too many declarations in {}", context));
      } else if (after.type == ItemType::Space) {
        // Not a declaration: the variable starts the first command, and
        // the space after it is kept, since it ends that operand.
        backup3(v, after);
      } else {
        backup2(v);
      }
    }
    for (;;) {
      Item tk = nextNonSpace();
      if (tk.type == end) {
        if (pipe->nodes.empty()) errorf(fmt::format("missing value for {}", context));
        // A later stage receives the previous result as its last argument,
        // which a constant cannot take.
        for (size_t i = 1; i < pipe->nodes.size(); ++i) {
          switch (pipe->nodes[i]->nodes[0]->type) {
            case NodeType::Bool:
            case NodeType::Dot:
            case NodeType::Nil:
            case NodeType::Number:
            case NodeType::String:
              errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
            default:
              break;
          }
        }
        return pipe;
      }
      switch (tk.type) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Complex:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          backup();
          pipe->nodes.push_back(command());
          break;
        default:
          unexpected(tk, context);
      }
    }
  }

  // Reads operands separated by Space items. A pipe is consumed here, while a closing delimiter or
  // parenthesis goes back for pipeline() to compare with its `end`. Operands that touch, as in
  // (.A)(.B), are an error.
  Node* command() {
    auto cmd = tree_->make(NodeType::Command, peekNonSpace().pos);
    for (;;) {
      peekNonSpace();
      if (auto op = operand()) cmd->nodes.push_back(std::move(op));
      Item t = next();
      switch (t.type) {
        case ItemType::Space:
          continue;
        case ItemType::RightDelim:
        case ItemType::RightParen:
          backup();
          break;
        case ItemType::Pipe:
          break;
        default:
          unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) errorf("empty command");
    return cmd;
  }

  // A term followed by fields: on a field or variable the fields extend its
  // path (.a.b, $x.a); on a constant they are an error; on anything else
  // (a call in parentheses, a function) they make a chain, evaluated after
  // the term.
  Node* operand() {
    auto node = term();
    if (!node) return nullptr;
    // A Field item with no space before it extends the operand. .A.B and $x.y grow the node they
    // have, while (f .x).Name needs a Chain around the parenthesized pipeline.
    if (peek().type == ItemType::Field) {
      int chainPos = peek().pos;
      std::vector<std::string_view> fields;
      while (peek().type == ItemType::Field) fields.emplace_back(next().val.substr(1));
      switch (node->type) {
        case NodeType::Field:
        case NodeType::Variable:
          node->pos = chainPos;
          node->idents.insert(node->idents.end(), fields.begin(), fields.end());
          break;
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot:
          errorf(fmt::format("unexpected . after term {}", quote(node->String())));
        default: {
          auto chain = tree_->make(NodeType::Chain, chainPos);
          chain->idents.assign(fields.begin(), fields.end());
          chain->pipe = std::move(node);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  Node* variable(int pos, std::string_view text) {
    auto n = tree_->make(NodeType::Variable, pos);
    size_t start = 0;
    for (;;) {
      size_t dot = text.find('.', start);
      // At the last part `dot` is npos and the count wraps to a huge number; substr() then stops
      // at the end of the text.
      n->idents.emplace_back(text.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return n;
  }

  // Variables are looked up by a scan, so their number in scope is bounded.
  void declare(std::string_view name) {
    if (vars_.size() >= kMaxVariables) errorf("too many variables in scope");
    vars_.push_back(name);
  }

  bool hasFunction(std::string_view name) const {
    if (findBuiltin(name)) return true;
    for (auto f : funcs_) {
      if (f == name) return true;
    }
    return false;
  }

  Node* term() {
    Item t = nextNonSpace();
    switch (t.type) {
      case ItemType::Identifier: {
        if (!hasFunction(t.val)) errorf(fmt::format("function {} not defined", quote(t.val)));
        auto n = tree_->make(NodeType::Identifier, t.pos);
        n->text = t.val;
        return n;
      }
      case ItemType::Dot:
        return tree_->make(NodeType::Dot, t.pos);
      case ItemType::Nil:
        return tree_->make(NodeType::Nil, t.pos);
      case ItemType::Variable: {
        auto n = variable(t.pos, t.val);
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (*it == n->idents[0]) return n;
        }
        errorf(fmt::format("undefined variable {}", quote(n->idents[0])));
      }
      case ItemType::Field: {
        auto n = variable(t.pos, t.val.substr(1));
        n->type = NodeType::Field;
        return n;
      }
      case ItemType::Bool: {
        auto n = tree_->make(NodeType::Bool, t.pos);
        n->boolean = t.val == "true";
        return n;
      }
      case ItemType::Complex: {
        std::string bad = complexSyntaxError(t.val);
        if (!bad.empty()) errorf(bad);
        errorf(fmt::format("complex numbers are not supported: {}", quote(t.val)));
      }
      case ItemType::CharConstant:
      case ItemType::Number:
        return number(t);
      case ItemType::LeftParen: {
        DepthGuard g(this, &parens_);
        return deeper([&] { return pipeline("parenthesized pipeline", ItemType::RightParen); });
      }
      case ItemType::String:
      case ItemType::RawString: {
        auto n = tree_->make(NodeType::String, t.pos);
        n->text = t.val;
        std::string value;
        if (!unquote(t.val, &value)) errorf("invalid syntax");
        n->str = value;
        return n;
      }
      default:
        backup();
        return nullptr;
    }
  }

  // A number literal keeps every interpretation that holds exactly (int,
  // uint, float; a character constant is all of them), since the context
  // decides which one is used: 1.0 can be an int argument, 1e3 a float and
  // an int, 'a' a character printed as 97.
  Node* number(const Item& t) {
    auto n = tree_->make(NodeType::Number, t.pos);
    std::string_view text = t.val;
    n->text = text;
    if (t.type == ItemType::CharConstant) {
      std::string_view body = text.substr(1);
      char32_t r;
      bool raw;
      if (body.empty() || !unquoteChar(body, '\'', &r, &raw)) errorf("invalid syntax");
      if (body != "'") errorf(fmt::format("malformed character constant: {}", text));
      n->isChar = n->isInt = n->isUint = n->isFloat = true;
      n->i = r;
      n->u = r;
      n->f = r;
      return n;
    }
    // An imaginary literal is a number followed by "i"; anything else that
    // ends in "i" is no number at all.
    if (double f; text.ends_with('i') && parseFloat(text.substr(0, text.size() - 1), &f))
      errorf(fmt::format("complex numbers are not supported: {}", quote(text)));
    uint64_t u;
    if (parseUint(text, &u)) {
      n->isUint = true;
      n->u = u;
    }
    int64_t i;
    if (parseInt(text, &i)) {
      n->isInt = true;
      n->i = i;
      if (i == 0) {
        n->isUint = true;
        n->u = 0;
      }
    }
    if (n->isInt) {
      n->isFloat = true;
      n->f = static_cast<double>(n->i);
    } else if (n->isUint) {
      n->isFloat = true;
      n->f = static_cast<double>(n->u);
    } else {
      double f;
      if (parseFloat(text, &f)) {
        // Digits alone that read only as a float did not fit an integer.
        if (text.find_first_of(".eEpP") == std::string_view::npos)
          errorf(fmt::format("integer overflow: {}", quote(text)));
        n->isFloat = true;
        n->f = f;
        if (std::fabs(f) < 9.2e18 && static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->isInt = true;
          n->i = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 1.8e19 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->isUint = true;
          n->u = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat)
      errorf(fmt::format("illegal number syntax: {}", quote(text)));
    return n;
  }

  // A view of the tree's own name, which must stay unchanged during the parse.
  std::string_view name_;
  Lexer lex_;
  const FuncNames& funcs_;
  Tree* tree_;
  // Look-ahead buffer. Three slots are enough for a variable, the space after it and the item that
  // follows, the longest stretch pipeline() puts back.
  Item token_[3];
  int peekCount_ = 0;
  // Names in scope, oldest first, with "$" at the bottom. control() cuts it back to its former
  // length at the end of a control.
  std::vector<std::string_view> vars_;
  // The line where the current action began, or 0 when there is none to name.
  int actionLine_ = 0;
  // Counts the range bodies around the current position within one definition; at 0, break and
  // continue are refused.
  int rangeDepth_ = 0;
  int nesting_ = 0;  // lists inside lists
  int parens_ = 0;   // parentheses inside parentheses
  StackLimit stack_;
};

void appendJoined(std::string& out, const std::pmr::vector<Node*>& nodes, std::string_view sep) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += sep;
    nodes[i]->append(out);
  }
}

}  // namespace

std::string Node::String() const {
  std::string s;
  append(s);
  return s;
}

// Rebuilds template source from the node, for error messages among other uses. Literals keep their
// source text, but spacing is normalized, so the output need not match the input.
void Node::append(std::string& out) const {
  switch (type) {
    case NodeType::Text:
      out += text;
      break;
    case NodeType::Action:
      out += "{{";
      pipe->append(out);
      out += "}}";
      break;
    case NodeType::If:
    case NodeType::With:
    case NodeType::Range:
      out += type == NodeType::If ? "{{if " : type == NodeType::With ? "{{with " : "{{range ";
      pipe->append(out);
      out += "}}";
      list->append(out);
      // A chained {{else if}} is stored as a list that holds one If, so it prints as {{else}}{{if
      // ...}} with an {{end}} of its own.
      if (elseList) {
        out += "{{else}}";
        elseList->append(out);
      }
      out += "{{end}}";
      break;
    case NodeType::Break:
      out += "{{break}}";
      break;
    case NodeType::Continue:
      out += "{{continue}}";
      break;
    case NodeType::List:
      for (const auto& n : nodes) n->append(out);
      break;
    case NodeType::Pipe:
      // Declarations print with ":=" whether they declare or assign.
      if (!decl.empty()) {
        appendJoined(out, decl, ", ");
        out += " := ";
      }
      appendJoined(out, nodes, " | ");
      break;
    case NodeType::Command:
      for (size_t k = 0; k < nodes.size(); ++k) {
        if (k) out += ' ';
        // A Pipe becomes an operand only through parentheses. They are not stored in the node, so
        // they are added back here.
        if (nodes[k]->type == NodeType::Pipe) {
          out += '(';
          nodes[k]->append(out);
          out += ')';
        } else {
          nodes[k]->append(out);
        }
      }
      break;
    case NodeType::Field:
      for (const auto& id : idents) {
        out += '.';
        out += id;
      }
      break;
    case NodeType::Variable:
      for (size_t k = 0; k < idents.size(); ++k) {
        if (k) out += '.';
        out += idents[k];
      }
      break;
    case NodeType::Chain:
      if (pipe->type == NodeType::Pipe) {
        out += '(';
        pipe->append(out);
        out += ')';
      } else {
        pipe->append(out);
      }
      for (const auto& id : idents) {
        out += '.';
        out += id;
      }
      break;
    case NodeType::Dot:
      out += '.';
      break;
    case NodeType::Nil:
      out += "nil";
      break;
    case NodeType::Bool:
      out += boolean ? "true" : "false";
      break;
    case NodeType::Number:
    case NodeType::String:
    case NodeType::Identifier:
      out += text;
      break;
    case NodeType::End:
      out += "{{end}}";
      break;
    case NodeType::Else:
      out += "{{else}}";
      break;
    case NodeType::Template:
      out += "{{template ";
      // Quoted anew from the decoded name, so a name written as a raw string can come out spelled
      // differently.
      out += quote(str);
      if (pipe) {
        out += ' ';
        pipe->append(out);
      }
      out += "}}";
      break;
  }
}

namespace {

// Parses within `stack`. False: the caller's stack did not suffice; the
// tree is then cleared and the parse starts over on a stack of the
// engine's own, since a parse cannot be resumed where it stopped.
bool parseWithin(const StackLimit& stack, std::string_view text, const FuncNames& funcs, Tree* tree,
                 Error* err) {
  try {
    Parser p(tree->name, text, funcs, tree, stack);
    p.run();
  } catch (ParseFailure& f) {
    tree->clear();
    *err = Error(std::move(f.text));
  } catch (StackExhausted&) {
    tree->clear();
    return false;
  } catch (const std::bad_alloc&) {
    tree->clear();
    *err = Error(fmt::format("template: {}: out of memory", tree->name));
  }
  return true;
}

}  // namespace

Error parse(std::string_view name, std::string_view text, const FuncNames& funcs, Tree* tree) {
  tree->name = std::string(name);
  tree->source = text;
  Error err;
  if (parseWithin(StackLimit::belowHere(kCallerStackBudget, 0), text, funcs, tree, &err))
    return err;
  NewStack r = onNewStack(
      StackLimit(), [&](const StackLimit& stack) { parseWithin(stack, text, funcs, tree, &err); });
  if (!r.ran) return Error(fmt::format("template: {}:1: {}", name, noStackText(r, kTooDeep)));
  return err;
}

}  // namespace nextboot::tmpl
