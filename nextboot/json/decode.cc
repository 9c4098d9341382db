#include "nextboot/json/decode.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "nextboot/base/utf8.h"
#include "nextboot/json/number.h"

namespace nextboot {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxDepth = 10000;

// What a value is decoded into.
enum class Kind : uint8_t {
  Doc,       // the document: the record
  Kargs,     // object of texts
  Body,      // the "v1" object
  Vars,      // object of JSON values
  Files,     // object of file specs
  Spec,      // one file spec: object of texts
  Env,       // object of texts
  Commands,  // array of JSON values
  Text,      // a text (chain, or an entry of kargs, env or a file spec)
  Any,       // any JSON value, kept
  Skip,      // any JSON value, checked and dropped
};

// The record field a value belongs to, for the wording of type errors.
enum class Field : uint8_t { None, Kargs, V1, Chain, Vars, Files, Env, Commands };

const char* fieldPath(Field f) {
  switch (f) {
    case Field::None:
      return "";
    case Field::Kargs:
      return "Config.kargs";
    case Field::V1:
      return "Config.v1";
    case Field::Chain:
      return "V1.v1.chain";
    case Field::Vars:
      return "V1.v1.vars";
    case Field::Files:
      return "V1.v1.files";
    case Field::Env:
      return "V1.v1.env";
    case Field::Commands:
      return "V1.v1.commands";
  }
  return "";
}

const char* typeName(Kind k) {
  switch (k) {
    case Kind::Doc:
      return "nextboot.Config";
    case Kind::Kargs:
    case Kind::Env:
      return "map[string]string";
    case Kind::Body:
      return "nextboot.V1";
    case Kind::Vars:
      return "map[string]interface {}";
    case Kind::Files:
      return "map[string]nextboot.FileSpec";
    case Kind::Spec:
      return "nextboot.FileSpec";
    case Kind::Commands:
      return "[]interface {}";
    case Kind::Text:
      return "string";
    case Kind::Any:
    case Kind::Skip:
      return "float64";
  }
  return "";
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the reader's syntax errors show it: in single quotes, with
// the byte taken as a code point and escaped where it does not print.
std::string quoteChar(int c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  static const char kHex[] = "0123456789abcdef";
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
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (c < 0x7f) {
        s += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else {
        appendRune(s, static_cast<char32_t>(c));
      }
  }
  s += '\'';
  return s;
}

Error syntaxError(int c, const char* context) {
  return Error("invalid character " + quoteChar(c) + " " + context);
}

// Whether member name `key` selects the field `name` (lower-case ASCII):
// equal ignoring ASCII case, where the Kelvin sign also stands for k and
// the long s for s.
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

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
void fixUtf8(std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decodeRune(std::string_view(s).substr(i), &len) == kRuneError && len == 1) break;
    i += len;
  }
  if (i == s.size()) return;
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
  explicit Input(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), done_(true) {}

  // The next byte, or -1 at the end of the source or on a read error.
  int peek() {
    if (p_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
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
      if (got > buf_.size()) got = buf_.size();
      if (err) {
        readErr_ = err;
        done_ = true;
      } else if (got == 0) {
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

struct Frame {
  enum State : uint8_t { kKey, kColon, kValue, kNext };
  Kind kind;
  Field field;
  bool array;
  bool first = true;
  State state = kValue;
  std::string key;  // the member being read
  Value any;        // an Any container under construction
  FileSpec spec;    // a Spec under construction
};

class Decoder {
 public:
  explicit Decoder(Input& in) : in_(in) {}

  Error run(std::unique_ptr<Config>* out);

 private:
  // Reads the start of a value of kind `kind`; containers are pushed.
  Error beginValue(Kind kind, Field field);
  Error readString(std::string* out);
  Error readNumber(std::string* text);
  Error readLiteral(const char* word);
  Error endOfInput() const { return in_.endError(true); }

  void typeError(const char* what, Kind kind, Field field) {
    if (typeErr_) return;
    std::string msg = "json: cannot unmarshal ";
    msg += what;
    if (field == Field::None) {
      msg += " into Go value of type ";
    } else {
      msg += " into Go struct field ";
      msg += fieldPath(field);
      msg += " of type ";
    }
    msg += typeName(kind);
    typeErr_ = Error(std::move(msg));
  }

  // The kind and field of the value of member `key` of an object frame,
  // or of an element of an array frame.
  std::pair<Kind, Field> childOf(const Frame& f) const;

  void push(Kind kind, Field field, bool array) {
    Frame& f = stack_.emplace_back();
    f.kind = kind;
    f.field = field;
    f.array = array;
    f.state = array ? Frame::kValue : Frame::kKey;
  }

  // Stores a finished value of the top frame's current member or element.
  void storeText(std::string&& s);
  void storeAny(Value&& v);
  void storeNull(Kind kind);
  // Pops the top frame and hands a built value to its parent.
  void close();

  Input& in_;
  std::unique_ptr<Config> cfg_ = std::make_unique<Config>();
  std::vector<Frame> stack_;
  Error typeErr_;
  bool nullDoc_ = false;
};

std::pair<Kind, Field> Decoder::childOf(const Frame& f) const {
  if (typeErr_) return {Kind::Skip, f.field};
  switch (f.kind) {
    case Kind::Doc:
      if (nameMatches(f.key, "kargs")) return {Kind::Kargs, Field::Kargs};
      if (nameMatches(f.key, "v1")) return {Kind::Body, Field::V1};
      return {Kind::Skip, Field::None};
    case Kind::Body:
      if (nameMatches(f.key, "chain")) return {Kind::Text, Field::Chain};
      if (nameMatches(f.key, "vars")) return {Kind::Vars, Field::Vars};
      if (nameMatches(f.key, "files")) return {Kind::Files, Field::Files};
      if (nameMatches(f.key, "env")) return {Kind::Env, Field::Env};
      if (nameMatches(f.key, "commands")) return {Kind::Commands, Field::Commands};
      return {Kind::Skip, Field::None};
    case Kind::Kargs:
    case Kind::Env:
    case Kind::Spec:
      return {Kind::Text, f.field};
    case Kind::Files:
      return {Kind::Spec, f.field};
    case Kind::Vars:
    case Kind::Commands:
    case Kind::Any:
      return {Kind::Any, f.field};
    case Kind::Text:
    case Kind::Skip:
      break;
  }
  return {Kind::Skip, f.field};
}

Error Decoder::run(std::unique_ptr<Config>* out) {
  int c = in_.peek();
  while (isSpace(c)) {
    in_.advance();
    c = in_.peek();
  }
  if (c < 0) return in_.endError(false);
  if (Error e = beginValue(Kind::Doc, Field::None)) return e;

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
        if (Error e = readString(f.kind == Kind::Skip ? nullptr : &f.key)) return e;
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
        auto [kind, field] = childOf(f);
        f.state = Frame::kNext;
        f.first = false;
        if (Error e = beginValue(kind, field)) return e;  // may push: `f` is stale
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
  if (typeErr_) return typeErr_;
  if (nullDoc_) {
    out->reset();
  } else {
    *out = std::move(cfg_);
  }
  return {};
}

Error Decoder::beginValue(Kind kind, Field field) {
  int c = in_.peek();
  switch (c) {
    case '{':
    case '[': {
      if (stack_.size() >= kMaxDepth) return syntaxError(c, "exceeded max depth");
      in_.advance();
      bool array = c == '[';
      Kind k = kind;
      if (array ? (kind != Kind::Commands && kind != Kind::Any && kind != Kind::Skip)
                : (kind == Kind::Commands || kind == Kind::Text)) {
        typeError(array ? "array" : "object", kind, field);
        k = Kind::Skip;
      }
      if (typeErr_) k = Kind::Skip;
      push(k, field, array);
      Frame& f = stack_.back();
      switch (k) {
        case Kind::Body:
          if (!cfg_->V1) cfg_->V1 = std::make_unique<V1>();
          break;
        case Kind::Commands:
          cfg_->V1->Commands.clear();
          break;
        case Kind::Any:
          if (array) {
            f.any = Value(List{});
          } else {
            f.any = Value(Map{});
          }
          break;
        default:
          break;
      }
      return {};
    }
    case '"': {
      in_.advance();
      bool keep = kind == Kind::Text || kind == Kind::Any;
      std::string s;
      if (Error e = readString(keep ? &s : nullptr)) return e;
      if (kind == Kind::Text) {
        storeText(std::move(s));
      } else if (kind == Kind::Any) {
        storeAny(Value(std::move(s)));
      } else if (kind != Kind::Skip) {
        typeError("string", kind, field);
      }
      return {};
    }
    case 't':
    case 'f': {
      if (Error e = readLiteral(c == 't' ? "true" : "false")) return e;
      if (kind == Kind::Any) {
        storeAny(Value(c == 't'));
      } else if (kind != Kind::Skip) {
        typeError("bool", kind, field);
      }
      return {};
    }
    case 'n':
      if (Error e = readLiteral("null")) return e;
      if (!typeErr_) storeNull(kind);
      return {};
    default:
      if (c == '-' || isDigit(c)) {
        bool keep = kind == Kind::Any;
        std::string text;
        if (Error e = readNumber(keep ? &text : nullptr)) return e;
        if (kind == Kind::Any) {
          double d;
          if (!parseNumber(text, &d)) {
            typeError(("number " + text).c_str(), kind, field);
            return {};
          }
          storeAny(Value(d));
        } else if (kind != Kind::Skip) {
          typeError("number", kind, field);
        }
        return {};
      }
      return syntaxError(c, "looking for beginning of value");
  }
}

void Decoder::storeText(std::string&& s) {
  if (typeErr_) return;
  Frame& f = stack_.back();
  switch (f.kind) {
    case Kind::Body:
      cfg_->V1->Chain = std::move(s);
      break;
    case Kind::Kargs:
      cfg_->Kargs.insert_or_assign(std::move(f.key), std::move(s));
      break;
    case Kind::Env:
      cfg_->V1->Env.insert_or_assign(std::move(f.key), std::move(s));
      break;
    case Kind::Spec:
      f.spec.insert_or_assign(std::move(f.key), std::move(s));
      break;
    default:
      break;
  }
}

void Decoder::storeAny(Value&& v) {
  if (typeErr_ || stack_.empty()) return;
  Frame& f = stack_.back();
  switch (f.kind) {
    case Kind::Vars:
      cfg_->V1->Vars.insert_or_assign(std::move(f.key), std::move(v));
      break;
    case Kind::Commands:
      cfg_->V1->Commands.push_back(std::move(v));
      break;
    case Kind::Any:
      if (f.array) {
        f.any.asList().push_back(std::move(v));
      } else {
        f.any.asMap().insert_or_assign(std::move(f.key), std::move(v));
      }
      break;
    default:
      break;
  }
}

void Decoder::storeNull(Kind kind) {
  switch (kind) {
    case Kind::Doc:
      nullDoc_ = true;
      break;
    case Kind::Kargs:
      cfg_->Kargs.clear();
      break;
    case Kind::Body:
      cfg_->V1.reset();
      break;
    case Kind::Vars:
      cfg_->V1->Vars.clear();
      break;
    case Kind::Files:
      cfg_->V1->Files.clear();
      break;
    case Kind::Env:
      cfg_->V1->Env.clear();
      break;
    case Kind::Commands:
      cfg_->V1->Commands.clear();
      break;
    case Kind::Spec: {
      FileSpec spec;
      spec.null = true;
      cfg_->V1->Files.insert_or_assign(std::move(stack_.back().key), std::move(spec));
      break;
    }
    case Kind::Text:
      storeText(std::string());
      break;
    case Kind::Any:
      storeAny(Value());
      break;
    case Kind::Skip:
      break;
  }
}

void Decoder::close() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (typeErr_ || stack_.empty()) return;
  if (f.kind == Kind::Spec) {
    cfg_->V1->Files.insert_or_assign(std::move(stack_.back().key), std::move(f.spec));
  } else if (f.kind == Kind::Any) {
    storeAny(std::move(f.any));
  }
}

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
      for (int i = 0; i < 4; ++i) {
        c = in_.peek();
        if (c < 0) return endOfInput();
        int h = hexValue(c);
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
        flushPending();
      }
      if (r >= 0xD800 && r <= 0xDBFF) {
        pendingHigh = r;
      } else if (out) {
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

Error decodeConfig(Reader& src, std::unique_ptr<Config>* out) {
  Input in(&src);
  Decoder d(in);
  return d.run(out);
}

Error decodeConfig(std::string_view text, std::unique_ptr<Config>* out) {
  Input in(text);
  Decoder d(in);
  return d.run(out);
}

}  // namespace nextboot
