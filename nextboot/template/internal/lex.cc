#include "nextboot/template/internal/lex.h"

#include <algorithm>

#include "fmt/format.h"
#include "nextboot/base/unicode.h"
#include "nextboot/base/utf8.h"

namespace nextboot::tmpl {
namespace {

constexpr int kEof = -1;
constexpr std::string_view kLeft = "{{", kRight = "}}";

// Inside actions and for the trim markers only these four are space;
// Unicode's other white space is an unrecognized character there.
bool isSpace(int r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Names are made of letters, digits and underscores of any script.
bool isAlphaNumeric(int r) {
  if (r == '_') return true;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return isLetterRune(static_cast<char32_t>(r)) || isDigitRune(static_cast<char32_t>(r));
}

// Whether `s` starts with the closing delimiter.
bool atClose(std::string_view s) { return s.size() >= 2 && s[0] == '}' && s[1] == '}'; }

// "{{- " and " -}}" trim the white space of the text beside them. The
// marker needs its space: "{{-3}}" is the number -3, not a trimmed 3.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(s[0]) && s[1] == '-';
}

size_t rightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) --n;
  return s.size() - n;
}
size_t leftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[n])) ++n;
  return n;
}

ItemType keyword(std::string_view w) {
  // Every keyword is a lower-case word of at most eight letters, or ".".
  if (w.size() > 8 || (w[0] != '.' && (w[0] < 'b' || w[0] > 'w'))) return ItemType::Error;
  static const std::pair<std::string_view, ItemType> kWords[] = {
      {".", ItemType::Dot},
      {"block", ItemType::Block},
      {"break", ItemType::Break},
      {"continue", ItemType::Continue},
      {"define", ItemType::Define},
      {"else", ItemType::Else},
      {"end", ItemType::End},
      {"if", ItemType::If},
      {"range", ItemType::Range},
      {"nil", ItemType::Nil},
      {"template", ItemType::Template},
      {"with", ItemType::With},
  };
  for (const auto& [k, t] : kWords) {
    if (k == w) return t;
  }
  return ItemType::Error;
}

// The way a character is named in lexer errors: U+0041 'A', the character
// itself shown only when it is printable; the end of the text, having no
// character, shows as the all-ones value.
std::string runeName(int r) {
  if (r == kEof) return "U+FFFFFFFFFFFFFFFF";
  std::string s = fmt::format("U+{:04X}", r);
  if (isPrintRune(static_cast<char32_t>(r))) {
    s += " '";
    appendRune(s, static_cast<char32_t>(r));
    s += "'";
  }
  return s;
}

}  // namespace

int Lexer::peekRune() const {
  if (pos_ >= in_.size()) return kEof;
  unsigned char c = static_cast<unsigned char>(in_[pos_]);
  if (c < 0x80) return c;
  size_t len;
  return static_cast<int>(decodeRune(in_.substr(pos_), &len));
}

// Runes are decoded as UTF-8; a byte that is not UTF-8 reads as U+FFFD,
// one byte wide, so that backup() steps back over exactly what was read.
int Lexer::nextRune() {
  if (pos_ >= in_.size()) {
    width_ = 0;
    return kEof;
  }
  unsigned char c = static_cast<unsigned char>(in_[pos_]);
  if (c < 0x80) {
    width_ = 1;
    ++pos_;
    if (c == '\n') ++line_;
    return c;
  }
  size_t len;
  char32_t r = decodeRune(in_.substr(pos_), &len);
  width_ = len;
  pos_ += len;
  return static_cast<int>(r);
}

void Lexer::backup() {
  pos_ -= width_;
  if (width_ == 1 && in_[pos_] == '\n') --line_;
}

void Lexer::countLines(size_t from, size_t to) {
  line_ += static_cast<int>(
      std::count(in_.begin() + static_cast<long>(from), in_.begin() + static_cast<long>(to), '\n'));
}

void Lexer::ignore() {
  countLines(start_, pos_);
  start_ = pos_;
  startLine_ = line_;
}

bool Lexer::emit(ItemType t, Item* out) {
  out->type = t;
  out->pos = static_cast<int>(start_);
  out->val = in_.substr(start_, pos_ - start_);
  out->line = startLine_;
  start_ = pos_;
  startLine_ = line_;
  return true;
}

bool Lexer::fail(std::string msg, Item* out) {
  out->type = ItemType::Error;
  out->pos = static_cast<int>(start_);
  error_ = std::move(msg);
  out->val = error_;
  out->line = startLine_;
  state_ = State::Done;
  return true;
}

// Only ASCII is ever accepted from a set: a rune of several bytes must not
// match a set through its truncated low byte.
bool Lexer::accept(std::string_view valid) {
  if (valid.find(static_cast<char>(peekRune())) != std::string_view::npos && peekRune() >= 0 &&
      peekRune() < 0x80) {
    nextRune();
    return true;
  }
  return false;
}

void Lexer::acceptRun(std::string_view valid) {
  while (accept(valid)) {
  }
}

// Whether a word may end here: a field, variable or identifier must be
// followed by space, punctuation that separates operands, or the closing
// delimiter; anything else is a "bad character" in the word.
bool Lexer::atTerminator() const {
  int r = peekRune();
  if (isSpace(r)) return true;
  switch (r) {
    case kEof:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
  }
  return atClose(in_.substr(pos_));
}

bool Lexer::atRightDelim(bool* trim) const {
  std::string_view rest = in_.substr(pos_);
  if (hasRightTrimMarker(rest) && atClose(rest.substr(2))) {
    *trim = true;
    return true;
  }
  *trim = false;
  return atClose(rest);
}

void Lexer::next(Item* out) {
  Item& item = *out;
  for (;;) {
    bool got = false;
    switch (state_) {
      case State::Text:
        got = stepText(&item);
        break;
      case State::LeftDelim:
        got = stepLeftDelim(&item);
        break;
      case State::Comment:
        got = stepComment(&item);
        break;
      case State::InsideAction:
        got = stepInsideAction(&item);
        break;
      case State::RightDelim:
        got = stepRightDelim(&item);
        break;
      case State::Space:
        got = stepSpace(&item);
        break;
      case State::ParenError:
        got = fail("unexpected right paren U+0029 ')'", &item);
        break;
      case State::Done:
        item.type = ItemType::EOF_;
        item.pos = static_cast<int>(pos_);
        item.val = {};
        item.line = line_;
        return;
    }
    if (got) return;
  }
}

// Text up to the next "{{". A trim marker after that delimiter cuts the
// text's trailing space here, before the text item goes out; lines are
// counted over what is cut too, so that later items keep their line.
bool Lexer::stepText(Item* out) {
  width_ = 0;
  size_t x = in_.find(kLeft, pos_);
  if (x != std::string_view::npos) {
    size_t trim = 0;
    if (hasLeftTrimMarker(in_.substr(x + kLeft.size())))
      trim = rightTrimLength(in_.substr(start_, x - start_));
    state_ = State::LeftDelim;
    pos_ = x - trim;
    if (pos_ > start_) {
      countLines(start_, pos_);
      emit(ItemType::Text, out);
      pos_ += trim;
      ignore();
      return true;
    }
    pos_ += trim;
    ignore();
    return false;
  }
  pos_ = in_.size();
  state_ = State::Done;
  if (pos_ > start_) {
    countLines(start_, pos_);
    emit(ItemType::Text, out);
    // The EOF item follows from the Done state.
    return true;
  }
  out->type = ItemType::EOF_;
  out->val = {};
  out->pos = static_cast<int>(pos_);
  out->line = line_;
  return true;
}

// A comment is recognised only right after the delimiter (and its trim
// marker): "{{ /* c */ }}" is not a comment but an unexpected "/". A
// comment produces no item at all.
bool Lexer::stepLeftDelim(Item* out) {
  pos_ += kLeft.size();
  bool trim = hasLeftTrimMarker(in_.substr(pos_));
  size_t after = trim ? 2 : 0;
  if (in_.substr(pos_ + after).starts_with("/*")) {
    pos_ += after;
    ignore();
    state_ = State::Comment;
    return false;
  }
  emit(ItemType::LeftDelim, out);
  pos_ += after;
  ignore();
  parenDepth_ = 0;
  state_ = State::InsideAction;
  return true;
}

// A comment must close its action at once: "*/" then "}}", or " -}}".
bool Lexer::stepComment(Item* out) {
  pos_ += 2;
  size_t x = in_.find("*/", pos_);
  if (x == std::string_view::npos) return fail("unclosed comment", out);
  pos_ = x + 2;
  bool trim;
  if (!atRightDelim(&trim)) return fail("comment ends before closing delimiter", out);
  if (trim) pos_ += 2;
  pos_ += kRight.size();
  if (trim) pos_ += leftTrimLength(in_.substr(pos_));
  ignore();
  state_ = State::Text;
  return false;
}

bool Lexer::stepRightDelim(Item* out) {
  bool trim = hasRightTrimMarker(in_.substr(pos_));
  if (trim) {
    pos_ += 2;
    ignore();
  }
  pos_ += kRight.size();
  emit(ItemType::RightDelim, out);
  if (trim) {
    pos_ += leftTrimLength(in_.substr(pos_));
    ignore();
  }
  state_ = State::Text;
  return true;
}

bool Lexer::stepInsideAction(Item* out) {
  // "}}" inside open parentheses cannot close the action: the error is
  // the parenthesis, not the delimiter.
  bool trim;
  if (atRightDelim(&trim)) {
    if (parenDepth_ == 0) {
      state_ = State::RightDelim;
      return false;
    }
    return fail("unclosed left paren", out);
  }
  int r = nextRune();
  if (r == kEof) return fail("unclosed action", out);
  if (isSpace(r)) {
    backup();
    state_ = State::Space;
    return false;
  }
  switch (r) {
    case '=':
      return emit(ItemType::Assign, out);
    case ':':
      if (nextRune() != '=') return fail("expected :=", out);
      return emit(ItemType::Declare, out);
    case '|':
      return emit(ItemType::Pipe, out);
    case '"':
      return stepQuoted('"', ItemType::String, "unterminated quoted string", out);
    case '`':
      return stepRawQuote(out);
    case '$':
      return stepFieldOrVariable(ItemType::Variable, out);
    case '\'':
      return stepQuoted('\'', ItemType::CharConstant, "unterminated character constant", out);
    case '(':
      ++parenDepth_;
      return emit(ItemType::LeftParen, out);
    case ')':
      emit(ItemType::RightParen, out);
      // The paren item goes out first; the error follows on the next call.
      if (--parenDepth_ < 0) state_ = State::ParenError;
      return true;
  }
  // A dot before a digit starts a number (.5); otherwise a field or the
  // dot itself.
  if (r == '.') {
    if (pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9'))
      return stepFieldOrVariable(ItemType::Field, out);
  }
  if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    backup();
    return stepNumber(out);
  }
  if (isAlphaNumeric(r)) {
    backup();
    return stepIdentifier(out);
  }
  // Other printable ASCII goes to the parser as a Char, which names it in
  // its own error ("unexpected "," in operand"); control characters and
  // the rest of Unicode cannot appear in an action at all.
  if (r < 0x80 && r >= 0x20 && r != 0x7F) return emit(ItemType::Char, out);
  return fail("unrecognized character in action: " + runeName(r), out);
}

// A run of space. When it ends in " -}}", the space before the marker
// belongs to the marker: a single space is no Space item at all, so that
// "{{3 -}}" reads like "{{3}}"; a longer run leaves the rest as a Space.
bool Lexer::stepSpace(Item* out) {
  int n = 0;
  while (isSpace(peekRune())) {
    nextRune();
    ++n;
  }
  std::string_view before = in_.substr(pos_ - 1);
  if (hasRightTrimMarker(before) && atClose(before.substr(2))) {
    backup();
    if (n == 1) {
      state_ = State::RightDelim;
      return false;
    }
  }
  state_ = State::InsideAction;
  return emit(ItemType::Space, out);
}

bool Lexer::acceptWord(int* r) {
  do {
    *r = nextRune();
  } while (isAlphaNumeric(*r));
  backup();
  return atTerminator();
}

bool Lexer::stepIdentifier(Item* out) {
  int r;
  if (!acceptWord(&r)) return fail("bad character " + runeName(r), out);
  std::string_view word = in_.substr(start_, pos_ - start_);
  ItemType k = keyword(word);
  if (k != ItemType::Error) return emit(k, out);
  if (word == "true" || word == "false") return emit(ItemType::Bool, out);
  return emit(ItemType::Identifier, out);
}

bool Lexer::stepFieldOrVariable(ItemType t, Item* out) {
  if (atTerminator())
    return emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot, out);
  int r;
  if (!acceptWord(&r)) return fail("bad character " + runeName(r), out);
  return emit(t, out);
}

// The longest run that could be a number, checked by the parser later.
// The set of digits tells the base: only decimal numbers take an "e"
// exponent (the set of eleven: digits and "_"), only hexadecimal ones a
// "p" exponent (the set of twenty-three); a trailing "i" marks an
// imaginary part. A letter right after the run makes it bad syntax.
bool Lexer::scanNumber() {
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  accept("i");
  if (isAlphaNumeric(peekRune())) {
    nextRune();
    return false;
  }
  return true;
}

bool Lexer::stepNumber(Item* out) {
  auto bad = [&] {
    return fail(fmt::format("bad number syntax: \"{}\"", in_.substr(start_, pos_ - start_)), out);
  };
  if (!scanNumber()) return bad();
  // A sign right after a number can only continue a complex literal
  // (1+2i); its imaginary part must end in "i".
  int sign = peekRune();
  if (sign == '+' || sign == '-') {
    if (!scanNumber() || in_[pos_ - 1] != 'i') return bad();
    return emit(ItemType::Complex, out);
  }
  return emit(ItemType::Number, out);
}

// Escapes are only skipped here and decoded by the parser; an escaped
// newline still ends the literal, which cannot span lines.
bool Lexer::stepQuoted(int quote, ItemType t, const char* unterminated, Item* out) {
  for (;;) {
    int r = nextRune();
    if (r == '\\') {
      r = nextRune();
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return fail(unterminated, out);
    if (r == quote) break;
  }
  return emit(t, out);
}

// A raw string may span lines; their count moves on by its newlines.
bool Lexer::stepRawQuote(Item* out) {
  size_t x = in_.find('`', pos_);
  if (x == std::string_view::npos) return fail("unterminated raw quoted string", out);
  countLines(pos_, x);
  pos_ = x + 1;
  return emit(ItemType::RawString, out);
}

}  // namespace nextboot::tmpl
