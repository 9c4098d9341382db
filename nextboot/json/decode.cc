/*
 * Reads JSON piece by piece and hands the values to a Schema as they are completed, without
 * building a tree first. Input supplies bytes with one byte of lookahead; Decoder keeps the open
 * containers on a stack of frames of its own instead of recursing. Values of type kAny are built
 * inside the frames and passed on whole, and values of type kSkip are only checked for syntax. The
 * first type mismatch is remembered and ends the calls to the schema, but reading goes on, so a
 * later syntax or read error is returned in its place. Decoding stops at the end of the root
 * value.
 */
#include "nextboot/json/decode.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "nextboot/base/utf8.h"
#include "nextboot/json/internal/number.h"
#include "util/hex.h"

namespace nextboot::json {
namespace {

constexpr size_t kChunk = 64 * 1024;
// The number of containers that may be open at once: with 10000 on the stack, the next "{" or "["
// is refused. This bounds the memory that deeply nested input can claim.
constexpr size_t kMaxDepth = 10000;

// Takes an int so that the -1 of an ended input can be passed in; it is neither a space nor a
// digit, which ends the loops that skip or collect them.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// A byte as the reader's syntax errors show it: in single quotes, with
// the byte taken as a code point and escaped where it does not print.
std::string quoteChar(int c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        util::appendHexByte(s, static_cast<unsigned char>(c));
      } else if (c < 0x7f) {
        s += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {
        s += "\\u00";
        util::appendHexByte(s, static_cast<unsigned char>(c));
      } else {
        // Byte 0xE9 is written as the two UTF-8 bytes of U+00E9, so the message is valid UTF-8
        // even where the input is not.
        appendRune(s, static_cast<char32_t>(c));
      }
  }
  s += '\'';
  return s;
}

Error syntaxError(int c, const char* context) {
  return Error("invalid character " + quoteChar(c) + " " + context);
}

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
void fixUtf8(std::string& s) {
  // The first pass only looks for a bad byte, so that valid text is returned without a copy.
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // The length tells a bad byte from a U+FFFD that really stands in the text: the latter takes
    // three bytes and is kept.
    if (decodeRune(std::string_view(s).substr(i), &len) == kRuneError && len == 1) break;
    i += len;
  }
  if (i == s.size()) return;
  // The valid start is taken over and each bad byte grows to three: "a\xFFb" ends up as 61 EF BF
  // BD 62.
  std::string fixed(s, 0, i);
  while (i < s.size()) {
    size_t len;
    char32_t r = decodeRune(std::string_view(s).substr(i), &len);
    if (r == kRuneError && len == 1) {
      appendRune(fixed, kRuneError);
    } else {
      fixed.append(s, i, len);
    }
    i += len;
  }
  s = std::move(fixed);
}

// The byte source: a reader read in chunks, or a text held in memory.
class Input {
 public:
  explicit Input(Reader* r) : reader_(r), buf_(kChunk) {}
  // The text is not copied and has to outlive this object. With `done_` set from the start, fill()
  // never reaches the null reader.
  explicit Input(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), done_(true) {}

  // The next byte, or -1 at the end of the source or on a read error.
  int peek() {
    // Consumes nothing, so it can be repeated. The cast keeps byte 0xFF at 255, apart from the -1
    // for the end. A call that has to refill overwrites the buffer, which ends the use of pointers
    // taken from pos() and end() before.
    if (p_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
  // Only valid after a peek() that returned a byte; otherwise the position would pass the end of
  // the buffer.
  void advance() { ++p_; }
  // Bytes available right now, without reading.
  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  void skipTo(const char* p) { p_ = p; }

  // The error for a source that ended: the reader's error, else "EOF"
  // when nothing but white space came, else "unexpected EOF".
  Error endError(bool started) const {
    if (readErr_) return readErr_;
    return Error(started ? "unexpected EOF" : "EOF");
  }

 private:
  bool fill() {
    while (!done_) {
      size_t got = 0;
      Error err = reader_->read(buf_.data(), buf_.size(), &got);
      // Keeps `end_` inside the buffer even if a reader reports more than it had room for.
      if (got > buf_.size()) got = buf_.size();
      if (err) {
        readErr_ = err;
        done_ = true;
      } else if (got == 0) {
        // No bytes and no error counts as the end of the source; the reader is not asked again.
        done_ = true;
      }
      if (got > 0) {
        // A reader that returned bytes along with an error still gets its
        // bytes looked at; the error counts only if they do not suffice.
        p_ = buf_.data();
        end_ = p_ + got;
        return true;
      }
    }
    return false;
  }

  Reader* reader_ = nullptr;
  std::vector<char> buf_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool done_ = false;
  Error readErr_;
};

// One open container. An object goes through kKey, kColon, kValue and kNext and, after a comma,
// back to kKey; an array alternates between kValue and kNext.
struct Frame {
  enum State : uint8_t { kKey, kColon, kValue, kNext };
  TypeId type;
  const char* field;
  bool array;
  // Allows the closing bracket right after the opening one. It is false after a comma, so "[]" is
  // accepted but in "[1,]" the bracket is read as the start of a value and refused.
  bool first = true;
  State state = kValue;
  std::string key;  // the member being read
  Value any;        // a kAny container under construction
};

class Decoder {
 public:
  Decoder(Input& in, Schema& schema) : in_(in), schema_(schema) {}

  Error run(TypeId root);

 private:
  // Reads the start of a value of type `type`; containers are pushed.
  Error beginValue(TypeId type, const char* field);
  Error readString(std::string* out);
  Error readNumber(std::string* text);
  Error readLiteral(const char* word);
  Error endOfInput() const { return in_.endError(true); }

  const char* typeName(TypeId t) const {
    // kAny can fail in one way only, with a number that does not convert, so the type named for it
    // is that of numbers.
    return t == kAny || t == kSkip ? "float64" : schema_.typeName(t);
  }
  // The two special types are ruled out first; the schema is asked only about types of its own.
  bool takes(TypeId t, Shape s) const { return t != kAny && t != kSkip && schema_.shape(t) == s; }

  void typeError(const char* what, TypeId type, const char* field) {
    if (typeErr_) return;
    std::string msg = "json: cannot unmarshal ";
    msg += what;
    if (*field == 0) {
      msg += " into Go value of type ";
    } else {
      msg += " into Go struct field ";
      msg += field;
      msg += " of type ";
    }
    msg += typeName(type);
    typeErr_ = Error(std::move(msg));
  }

  // The type and field of the value of member `key` of an object frame,
  // or of an element of an array frame.
  Child childOf(const Frame& f) const {
    // After a mismatch all further values are read as kSkip, which checks their syntax and leaves
    // the schema alone.
    if (typeErr_ || f.type == kSkip) return {kSkip, f.field};
    if (f.type == kAny) return {kAny, f.field};
    return schema_.child(f.type, f.key, f.field);
  }

  // Growing the stack can move the frames, so references to a frame taken before this call must
  // not be used after it.
  void push(TypeId type, const char* field, bool array) {
    Frame& f = stack_.emplace_back();
    f.type = type;
    f.field = field;
    f.array = array;
    f.state = array ? Frame::kValue : Frame::kKey;
  }

  // Stores a finished value of the top frame's current member or element.
  void storeText(std::string&& s) {
    if (typeErr_) return;
    Frame& f = stack_.back();
    // Passes the type and key of the container around the text, not the text's own type, so a
    // frame must be open. The key can be moved out because each member is stored once and the next
    // key starts with a clear().
    schema_.text(f.type, std::move(f.key), std::move(s));
  }
  void storeAny(Value&& v);
  void storeNull(TypeId type);
  // Pops the top frame and hands a built value to its parent.
  void close();

  Input& in_;
  Schema& schema_;
  std::vector<Frame> stack_;
  Error typeErr_;
};

// Drives the frames until the stack is empty. For {"a":1} the brace pushes a frame, the key, colon
// and value move it on to kNext, and the closing brace pops it and ends the loop. A scalar root
// pushes nothing, so the loop does not run.
Error Decoder::run(TypeId root) {
  int c = in_.peek();
  while (isSpace(c)) {
    in_.advance();
    c = in_.peek();
  }
  if (c < 0) return in_.endError(false);
  if (Error e = beginValue(root, "")) return e;

  while (!stack_.empty()) {
    c = in_.peek();
    while (isSpace(c)) {
      in_.advance();
      c = in_.peek();
    }
    if (c < 0) return endOfInput();
    Frame& f = stack_.back();
    switch (f.state) {
      case Frame::kKey:
        if (c == '}' && f.first) {
          in_.advance();
          close();
          break;
        }
        if (c != '"') return syntaxError(c, "looking for beginning of object key string");
        in_.advance();
        f.key.clear();
        if (Error e = readString(f.type == kSkip ? nullptr : &f.key)) return e;
        f.state = Frame::kColon;
        break;
      case Frame::kColon:
        if (c != ':') return syntaxError(c, "after object key");
        in_.advance();
        f.state = Frame::kValue;
        break;
      case Frame::kValue: {
        if (f.array && f.first && c == ']') {
          in_.advance();
          close();
          break;
        }
        Child child = childOf(f);
        // Set before the value is read: if that value is a container, this frame is next on top
        // when it closes and must then expect a comma or its own end.
        f.state = Frame::kNext;
        f.first = false;
        if (Error e = beginValue(child.type, child.field)) return e;  // may push: `f` is stale
        break;
      }
      case Frame::kNext:
        if (c == ',') {
          in_.advance();
          f.state = f.array ? Frame::kValue : Frame::kKey;
        } else if (c == (f.array ? ']' : '}')) {
          in_.advance();
          close();
        } else {
          return syntaxError(c, f.array ? "after array element" : "after object key:value pair");
        }
        break;
    }
  }
  return typeErr_;
}

// Reads a scalar to its end, but of a container only the opening bracket; run() reads the rest.
// The caller has already seen a byte, so the end of the input does not arise here.
Error Decoder::beginValue(TypeId type, const char* field) {
  int c = in_.peek();
  switch (c) {
    case '{':
    case '[': {
      if (stack_.size() >= kMaxDepth) return syntaxError(c, "exceeded max depth");
      in_.advance();
      bool array = c == '[';
      TypeId t = type;
      // An array needs a type of array shape, while an object is refused only by array and text
      // shapes. On a mismatch the container is still pushed, as kSkip, so that its contents are
      // checked and its closing bracket finds its frame.
      if (array ? (!takes(type, Shape::kArray) && type != kAny && type != kSkip)
                : (takes(type, Shape::kArray) || takes(type, Shape::kText))) {
        typeError(array ? "array" : "object", type, field);
        t = kSkip;
      }
      if (typeErr_) t = kSkip;
      push(t, field, array);
      if (t == kAny) {
        Frame& f = stack_.back();
        if (array) {
          f.any = Value(List{});
        } else {
          f.any = Value(Map{});
        }
      } else if (t != kSkip) {
        // Matched by end() in close(), but only if no error comes in between; a schema cannot
        // count on every begin being followed by its end.
        schema_.begin(t);
      }
      return {};
    }
    case '"': {
      in_.advance();
      bool text = takes(type, Shape::kText);
      // Without a use for the text, readString gets a null pointer and checks the syntax without
      // storing.
      bool keep = text || type == kAny;
      std::string s;
      if (Error e = readString(keep ? &s : nullptr)) return e;
      if (text) {
        storeText(std::move(s));
      } else if (type == kAny) {
        storeAny(Value(std::move(s)));
      } else if (type != kSkip) {
        typeError("string", type, field);
      }
      return {};
    }
    case 't':
    case 'f': {
      if (Error e = readLiteral(c == 't' ? "true" : "false")) return e;
      if (type == kAny) {
        storeAny(Value(c == 't'));
      } else if (type != kSkip) {
        typeError("bool", type, field);
      }
      return {};
    }
    case 'n':
      if (Error e = readLiteral("null")) return e;
      if (!typeErr_) storeNull(type);
      return {};
    default:
      if (c == '-' || isDigit(c)) {
        bool keep = type == kAny;
        std::string text;
        if (Error e = readNumber(keep ? &text : nullptr)) return e;
        if (type == kAny) {
          double d;
          // The syntax was fine, so a number that cannot be converted is a type error and reading
          // goes on behind it.
          if (!parseNumber(text, &d)) {
            typeError(("number " + text).c_str(), type, field);
            return {};
          }
          storeAny(Value(d));
        } else if (type != kSkip) {
          typeError("number", type, field);
        }
        return {};
      }
      return syntaxError(c, "looking for beginning of value");
  }
}

void Decoder::storeAny(Value&& v) {
  // A scalar or finished container at the root has no frame to go into, so a kAny root is checked
  // but not handed on.
  if (typeErr_ || stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.type == kAny) {
    if (f.array) {
      f.any.asList().push_back(std::move(v));
    } else {
      // The last of several equal keys wins: {"a":1,"a":2} leaves 2.
      f.any.asMap().insert_or_assign(std::move(f.key), std::move(v));
    }
  } else if (f.type != kSkip) {
    schema_.value(f.type, std::move(f.key), std::move(v));
  }
}

// Null fits every type and raises no mismatch: it becomes an empty Value for kAny, an empty text
// for a text type, and a call of null() for the others, with an empty key at the root.
void Decoder::storeNull(TypeId type) {
  if (type == kSkip) return;
  if (type == kAny) {
    storeAny(Value());
  } else if (takes(type, Shape::kText)) {
    storeText(std::string());
  } else {
    schema_.null(type, stack_.empty() ? std::string() : std::move(stack_.back().key));
  }
}

void Decoder::close() {
  // Popped before anything is stored, so that the top is now the parent, whose key names this
  // container. In {"a":[1]} the list is taken out at "]" and then stored under "a" in the frame of
  // the object.
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (typeErr_) return;
  if (f.type == kAny) {
    storeAny(std::move(f.any));
  } else if (f.type != kSkip) {
    schema_.end(f.type, stack_.empty() ? std::string() : std::move(stack_.back().key));
  }
}

// For "trux" the error reads: invalid character 'x' in literal true (expecting 'e'). A byte after
// the complete word is left to the caller.
Error Decoder::readLiteral(const char* word) {
  // The first letter has been looked at already.
  in_.advance();
  for (const char* w = word + 1; *w; ++w) {
    int c = in_.peek();
    if (c < 0) return endOfInput();
    if (c != *w) {
      std::string ctx = std::string("in literal ") + word + " (expecting " + quoteChar(*w) + ")";
      return syntaxError(c, ctx.c_str());
    }
    in_.advance();
  }
  return {};
}

// Checks the grammar and, if `text` is given, collects the characters; converting is left to the
// caller. The next byte must be "-" or a digit. The end of the input is an error only where a
// digit is still due, as after "-", "1." or "1e".
Error Decoder::readNumber(std::string* text) {
  auto take = [&](int c) {
    if (text) text->push_back(static_cast<char>(c));
    in_.advance();
  };
  auto digits = [&]() {
    for (int c = in_.peek(); isDigit(c); c = in_.peek()) take(c);
  };
  int c = in_.peek();
  if (c == '-') {
    take(c);
    c = in_.peek();
    if (c < 0) return endOfInput();
    if (!isDigit(c)) return syntaxError(c, "in numeric literal");
  }
  take(c);
  // Nothing may follow a leading zero but a fraction or exponent. In "[01]" the number ends after
  // the 0, and run() then refuses the 1 as a character after an array element.
  if (c != '0') digits();
  c = in_.peek();
  if (c == '.') {
    take(c);
    c = in_.peek();
    if (c < 0) return endOfInput();
    if (!isDigit(c)) return syntaxError(c, "after decimal point in numeric literal");
    digits();
    c = in_.peek();
  }
  if (c == 'e' || c == 'E') {
    take(c);
    c = in_.peek();
    if (c == '+' || c == '-') {
      take(c);
      c = in_.peek();
    }
    if (c < 0) return endOfInput();
    if (!isDigit(c)) return syntaxError(c, "in exponent of numeric literal");
    digits();
  }
  return {};
}

Error Decoder::readString(std::string* out) {
  // The opening quote has been consumed.
  bool highBytes = false;
  char32_t pendingHigh = 0;  // a high surrogate waiting for its low half
  // Called as soon as something other than a low half follows, the closing quote included: the
  // unpaired half becomes U+FFFD and the text after it is kept.
  auto flushPending = [&]() {
    if (pendingHigh) {
      if (out) appendRune(*out, kRuneError);
      pendingHigh = 0;
    }
  };
  for (;;) {
    int c = in_.peek();
    if (c < 0) return endOfInput();
    if (c == '"') {
      in_.advance();
      flushPending();
      // Done once at the end and not for each run, because a character of several bytes may be
      // split between two chunks.
      if (out && highBytes) fixUtf8(*out);
      return {};
    }
    if (c == '\\') {
      in_.advance();
      c = in_.peek();
      if (c < 0) return endOfInput();
      char simple = 0;
      switch (c) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return syntaxError(c, "in string escape code");
      }
      in_.advance();
      if (simple) {
        flushPending();
        if (out) out->push_back(simple);
        continue;
      }
      char32_t r = 0;
      // Taken digit by digit through peek(), as the escape may continue in the next chunk.
      for (int i = 0; i < 4; ++i) {
        c = in_.peek();
        if (c < 0) return endOfInput();
        int h = util::hexDigitValue(c);
        if (h < 0) return syntaxError(c, "in \\u hexadecimal character escape");
        r = (r << 4) | static_cast<char32_t>(h);
        in_.advance();
      }
      if (pendingHigh) {
        if (r >= 0xDC00 && r <= 0xDFFF) {
          if (out) appendRune(*out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (r - 0xDC00));
          pendingHigh = 0;
          continue;
        }
        // The new escape does not complete the pair. It is then treated in its own right below and
        // may itself be a high half that waits.
        flushPending();
      }
      if (r >= 0xD800 && r <= 0xDBFF) {
        pendingHigh = r;
      } else if (out) {
        // A low half that arrives without a high one before it is replaced as well.
        appendRune(*out, r >= 0xDC00 && r <= 0xDFFF ? kRuneError : r);
      }
      continue;
    }
    if (c < 0x20) return syntaxError(c, "in string literal");
    flushPending();
    // A run of plain bytes, copied at once.
    const char* p = in_.pos();
    const char* end = in_.end();
    const char* q = p;
    // The byte just peeked is no quote, backslash or control byte, so each run holds at least one
    // byte and the outer loop moves on. A run cut by the end of the chunk continues after the next
    // peek().
    while (q < end) {
      unsigned char b = static_cast<unsigned char>(*q);
      if (b == '"' || b == '\\' || b < 0x20) break;
      if (b >= 0x80) highBytes = true;
      ++q;
    }
    if (out) out->append(p, static_cast<size_t>(q - p));
    in_.skipTo(q);
  }
}

}  // namespace

// Compares without regard to case by folding `key` alone, so `name` must be given in lower case.
// Besides A to Z, the Kelvin sign U+212A counts as "k" and the long s U+017F as "s"; this is why
// the two texts can match with different lengths.
bool nameMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(n)) return false;
      ++i;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Reads ahead in chunks, so `src` may have been consumed beyond the end of the root value when
// this returns.
Error decode(Reader& src, TypeId root, Schema& schema) {
  Input in(&src);
  Decoder d(in, schema);
  return d.run(root);
}

Error decode(std::string_view text, TypeId root, Schema& schema) {
  Input in(text);
  Decoder d(in, schema);
  return d.run(root);
}

}  // namespace nextboot::json
