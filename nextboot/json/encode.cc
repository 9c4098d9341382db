#include <string>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/base/utf8.h"
#include "nextboot/json/number.h"
#include "nextboot/v1.h"

namespace nextboot {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void newline(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 4, ' ');
}

// Writes `s` in double quotes. Besides the required escapes, <, > and &
// are escaped so the text can sit inside HTML, and U+2028/U+2029 so it
// can sit inside a script; bytes that are not UTF-8 become U+FFFD.
void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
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
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      start = ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s.substr(i), &len);
    if (r == kRuneError && len == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

Error writeScalar(std::string& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isString()) {
    writeString(out, v.asString());
  } else if (v.isNumber()) {
    double d = v.asNumber();
    if (!appendNumber(out, d)) {
      return Error(std::string("json: unsupported value: ") + (d != d  ? "NaN"
                                                               : d > 0 ? "+Inf"
                                                                       : "-Inf"));
    }
  }
  return {};
}

// Writes a JSON value whose line is indented by `depth` levels. Nesting is
// followed with a stack of our own, so no depth of input can exhaust the
// call stack.
Error writeValue(std::string& out, const Value& root, size_t depth) {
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
      if (stack.empty()) return {};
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
      char closer = top.list ? ']' : '}';
      stack.pop_back();
      newline(out, inner - 1);
      out += closer;
    }
  }
}

// Writes the members of one object; `member(name)` starts each member.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, size_t depth) : out_(out), depth_(depth) {}

  void member(std::string_view name) {
    out_ += count_++ ? "," : "{";
    newline(out_, depth_ + 1);
    writeString(out_, name);
    out_ += ": ";
  }
  void finish() {
    if (count_ == 0) {
      out_ += "{}";
      return;
    }
    newline(out_, depth_);
    out_ += '}';
  }

 private:
  std::string& out_;
  size_t depth_;
  size_t count_ = 0;
};

void writeStringMap(std::string& out, const StringMap& m, size_t depth) {
  ObjectWriter w(out, depth);
  for (const auto& [k, v] : m) {
    w.member(k);
    writeString(out, v);
  }
  w.finish();
}

Error writeBody(std::string& out, const V1& body, size_t depth) {
  ObjectWriter w(out, depth);
  if (!body.Chain.empty()) {
    w.member("chain");
    writeString(out, body.Chain);
  }
  if (!body.Vars.empty()) {
    w.member("vars");
    ObjectWriter vars(out, depth + 1);
    for (const auto& [k, v] : body.Vars) {
      vars.member(k);
      if (Error e = writeValue(out, v, depth + 2)) return e;
    }
    vars.finish();
  }
  if (!body.Files.empty()) {
    w.member("files");
    ObjectWriter files(out, depth + 1);
    for (const auto& [k, spec] : body.Files) {
      files.member(k);
      if (spec.null && spec.empty()) {
        out += "null";
      } else {
        writeStringMap(out, spec, depth + 2);
      }
    }
    files.finish();
  }
  if (!body.Env.empty()) {
    w.member("env");
    writeStringMap(out, body.Env, depth + 1);
  }
  if (!body.Commands.empty()) {
    w.member("commands");
    out += '[';
    for (size_t i = 0; i < body.Commands.size(); ++i) {
      if (i > 0) out += ',';
      newline(out, depth + 2);
      if (Error e = writeValue(out, body.Commands[i], depth + 2)) return e;
    }
    newline(out, depth + 1);
    out += ']';
  }
  w.finish();
  return {};
}

}  // namespace

std::string Config::String() const {
  std::string out;
  ObjectWriter w(out, 0);
  if (!Kargs.empty()) {
    w.member("kargs");
    writeStringMap(out, Kargs, 1);
  }
  if (V1) {
    w.member("v1");
    if (Error e = writeBody(out, *V1, 1)) return e.text();
  }
  w.finish();
  return out;
}

}  // namespace nextboot
