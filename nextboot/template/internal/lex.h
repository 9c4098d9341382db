#pragma once

// The template's lexer: the items between and around the delimiters, with
// the byte offset and the line of each, for the parser and its errors.

#include <cstdint>
#include <string>
#include <string_view>

namespace nextboot::tmpl {

enum class ItemType : uint8_t {
  Error,
  Bool,
  Char,
  CharConstant,
  Complex,
  Assign,
  Declare,
  EOF_,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // The keywords come last: the parser tells a keyword by its place
  // (isKeyword in parse.cc).
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type = ItemType::EOF_;
  int pos = 0;
  std::string_view val;  // the source text; for Error the message (owned by the lexer)
  int line = 1;
};

// Cuts a template into items, one at a time, on demand. After an Error or
// EOF item it keeps returning EOF.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}
  // Stores the next item in `*out`.
  void next(Item* out);

 private:
  enum class State { Text, LeftDelim, Comment, InsideAction, RightDelim, Space, ParenError, Done };

  bool emit(ItemType t, Item* out);
  bool fail(std::string msg, Item* out);
  void ignore();
  // Adds the newlines of in_[from, to) to the line count.
  void countLines(size_t from, size_t to);
  int peekRune() const;
  int nextRune();
  void backup();
  bool atTerminator() const;
  bool atRightDelim(bool* trim) const;
  bool scanNumber();
  bool accept(std::string_view valid);
  void acceptRun(std::string_view valid);
  // Consumes letters, digits and underscores; whether a terminator follows
  // them, with the rune that follows in `*r`.
  bool acceptWord(int* r);

  bool stepText(Item* out);
  bool stepLeftDelim(Item* out);
  bool stepComment(Item* out);
  bool stepInsideAction(Item* out);
  bool stepRightDelim(Item* out);
  bool stepSpace(Item* out);
  bool stepIdentifier(Item* out);
  bool stepFieldOrVariable(ItemType t, Item* out);
  bool stepNumber(Item* out);
  // A quoted string or a character constant, up to the closing `quote`.
  bool stepQuoted(int quote, ItemType t, const char* unterminated, Item* out);
  bool stepRawQuote(Item* out);

  std::string_view in_;
  size_t pos_ = 0, start_ = 0, width_ = 0;
  int line_ = 1, startLine_ = 1;
  int parenDepth_ = 0;
  std::string error_;  // the message of the Error item, once one is out
  State state_ = State::Text;
};

}  // namespace nextboot::tmpl
