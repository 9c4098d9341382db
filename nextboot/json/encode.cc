/*
 * Turns a Value, or an object put together member by member, into indented JSON text in a Sink.
 * writeValue hands a visitor to walk, which drives it through the containers; scalars go through
 * writeScalar, and string values and keys through writeString. Overflow of the Sink is sticky, so
 * the writers append without checking each step. A cut text is not an Error: the caller has to ask
 * overflowed() once writing is done.
 */
#include "nextboot/json/encode.h"

#include <algorithm>

#include "nextboot/base/utf8.h"
#include "nextboot/json/internal/number.h"
#include "nextboot/json/walk.h"
#include "util/hex.h"

namespace nextboot::json {
namespace {

Error writeScalar(Sink& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isString()) {
    writeString(out, v.asString());
  } else if (v.isNumber()) {
    double d = v.asNumber();
    std::string number;
    if (appendNumber(number, d)) {
      out += number;
    } else {
      return Error(std::string("json: unsupported value: ") + (d != d  ? "NaN"
                                                               : d > 0 ? "+Inf"
                                                                       : "-Inf"));
    }
  }
  return {};
}

}  // namespace

bool Sink::room(size_t n) {
  // Compared with the space left, since text_.size() + n could wrap. With a limit of 10 and 8
  // bytes held, 3 more are refused whole, and so is a single byte after them, which keeps the text
  // an unbroken prefix of the full output.
  if (over_ || n > limit_ - text_.size()) {
    over_ = true;
    return false;
  }
  // Grown in steps that stay within the bound.
  if (text_.size() + n > text_.capacity()) {
    text_.reserve(std::min(limit_, std::max(text_.size() + n, 2 * text_.capacity())));
  }
  return true;
}

void newline(Sink& out, size_t depth) {
  out += '\n';
  out.append(depth * 4, ' ');
}

void writeString(Sink& out, std::string_view s) {
  out += '"';
  // `start` is the first byte not yet copied; plain bytes only advance `i`, and a run goes out in
  // one piece when an escape or the end is reached.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out += s.substr(start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          std::string escape = "\\u00";
          util::appendHexByte(escape, b);
          out += escape;
        }
      }
      start = ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s.substr(i), &len);
    // The length tells a bad byte from a properly encoded U+FFFD, which takes three bytes and is
    // copied as it stands.
    if (r == kRuneError && len == 1) {
      out += s.substr(start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += s.substr(start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  out += s.substr(start);
  out += '"';
}

Error writeValue(Sink& out, const Value& root, size_t depth) {
  // Lines are indented by the caller's depth, `base`, plus the walk's.
  struct Writer {
    Sink& out;
    size_t base;
    Error* error;
    // The sink had overflowed before the member now due: it takes nothing
    // more, and the walk ends there.
    bool full;
    bool scalar(const Value& v, size_t) {
      if (full) return false;
      if (Error e = writeScalar(out, v)) {
        *error = std::move(e);
        return false;
      }
      return true;
    }
    bool enter(bool list, size_t size, size_t) {
      if (full) return false;
      // An empty container is written whole here, so leave() must add nothing for size 0.
      if (size == 0) {
        out += list ? "[]" : "{}";
      } else {
        out += list ? '[' : '{';
      }
      return true;
    }
    void item(size_t index, size_t depth) {
      // Sampled before this item's own output; scalar() or enter() then ends the walk. An
      // unsupported number after that point is therefore not reported.
      full = out.overflowed();
      if (index > 0) out += ',';
      newline(out, base + depth);
    }
    void member(const std::string& key, size_t index, size_t depth) {
      full = out.overflowed();
      if (index > 0) out += ',';
      newline(out, base + depth);
      writeString(out, key);
      out += ": ";
    }
    void leave(bool list, size_t size, size_t depth) {
      if (size == 0) return;
      newline(out, base + depth);
      out += list ? ']' : '}';
    }
  };
  Error error;
  walk(root, Writer{out, depth, &error, false});
  return error;
}

void ObjectWriter::member(std::string_view name) {
  // The first member opens the brace, which is why finish() writes both braces when there was
  // none.
  out_ += count_++ ? "," : "{";
  newline(out_, depth_ + 1);
  writeString(out_, name);
  out_ += ": ";
}

void ObjectWriter::finish() {
  if (count_ == 0) {
    out_ += "{}";
    return;
  }
  newline(out_, depth_);
  out_ += '}';
}

void writeStringMap(Sink& out, const std::map<std::string, std::string>& m, size_t depth) {
  ObjectWriter w(out, depth);
  for (const auto& [k, v] : m) {
    w.member(k);
    writeString(out, v);
  }
  w.finish();
}

}  // namespace nextboot::json
