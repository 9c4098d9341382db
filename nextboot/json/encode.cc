/*
 * Renders JSON values and objects as indented text into a bounded Sink. writeValue walks a value
 * tree and hands scalars to writeScalar, while ObjectWriter lets a caller lay out an object member
 * by member; both send strings through writeString and line breaks through newline. Running out of
 * room is not an Error: further output is dropped silently, so a caller has to ask overflowed() to
 * learn of it.
 */
#include "nextboot/json/encode.h"

#include <algorithm>
#include <vector>

#include "nextboot/base/utf8.h"
#include "nextboot/json/number.h"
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

// Once one piece is refused, shorter later ones are refused too, so the kept text is a prefix
// without gaps. The test subtracts because text_.size() never passes limit_, whereas adding n
// first could wrap.
bool Sink::room(size_t n) {
  if (over_ || n > limit_ - text_.size()) {
    over_ = true;
    return false;
  }
  // Grown in steps that stay within the bound.
  if (text_.size() + n > text_.capacity()) {
    // With capacity 100, 90 bytes held, n 20 and limit 150, this reserves min(150, max(110, 200))
    // = 150.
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
  // Bytes from start up to i are checked but not yet written, so a plain run is copied in one
  // piece.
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
    // A U+FFFD really present in the text takes three bytes, so length 1 marks a bad byte; each
    // bad byte gets its own escape.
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

// Nesting is followed with a stack of our own.
Error writeValue(Sink& out, const Value& root, size_t depth) {
  struct Level {
    const List* list;
    const Map* map;
    size_t index;
    Map::const_iterator it;
  };
  std::vector<Level> stack;
  const Value* v = &root;
  for (;;) {
    if (v->isList() && !v->asList().empty()) {
      out += '[';
      stack.push_back({&v->asList(), nullptr, 0, {}});
    } else if (v->isMap() && !v->asMap().empty()) {
      out += '{';
      stack.push_back({nullptr, &v->asMap(), 0, v->asMap().begin()});
    } else if (v->isList()) {
      out += "[]";
    } else if (v->isMap()) {
      out += "{}";
    } else if (Error e = writeScalar(out, *v)) {
      return e;
    }
    // Find the next value to write, closing finished containers.
    for (;;) {
      if (stack.empty() || out.overflowed()) return {};
      Level& top = stack.back();
      size_t inner = depth + stack.size();
      if (top.list && top.index < top.list->size()) {
        if (top.index > 0) out += ',';
        newline(out, inner);
        v = &(*top.list)[top.index++];
        break;
      }
      if (top.map && top.it != top.map->end()) {
        if (top.index++ > 0) out += ',';
        newline(out, inner);
        writeString(out, top.it->first);
        out += ": ";
        v = &top.it->second;
        ++top.it;
        break;
      }
      // The reference top dies with pop_back, so the closer is chosen first. inner still counts
      // the popped level: at depth 0 with two open containers it is 2, and the closer is indented
      // by one level, 4 spaces.
      char closer = top.list ? ']' : '}';
      stack.pop_back();
      newline(out, inner - 1);
      out += closer;
    }
  }
}

void ObjectWriter::member(std::string_view name) {
  out_ += count_++ ? "," : "{";
  newline(out_, depth_ + 1);
  writeString(out_, name);
  out_ += ": ";
}

// Without a member no opening brace was written, so both braces are written here.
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
