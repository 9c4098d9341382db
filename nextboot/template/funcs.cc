#include "nextboot/template/funcs.h"

#include "fmt/format.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/unicode.h"
#include "nextboot/base/utf8.h"

namespace nextboot::tmpl {
namespace {

const FileSpec kNullSpec = [] {
  FileSpec s;
  s.null = true;
  return s;
}();

// Invalid gathers everything without a simple scalar value: missing, nil, lists, maps and objects.
// lt refuses it outright, while eq goes on to sort it out with compareKind.
enum class BasicKind { Invalid, Bool, Int, Uint, Float, String };

// Uint8 is the only unsigned kind, and it is what index yields for a byte of a string. Keeping it
// apart from Int makes eq and lt treat a mix of the two as a case of its own.
BasicKind basicKind(const TValue& v) {
  switch (v.kind) {
    case Kind::Bool:
      return BasicKind::Bool;
    case Kind::Int:
      return BasicKind::Int;
    case Kind::Uint8:
      return BasicKind::Uint;
    case Kind::Float:
      return BasicKind::Float;
    case Kind::String:
      return BasicKind::String;
    default:
      return BasicKind::Invalid;
  }
}

// The kind a value has once out of its interface slot, as far as comparison
// goes: the basic kinds, none (a missing value or nil), a map or a list.
enum class CompareKind { None, Basic, Map, List };

CompareKind compareKind(const TValue& v) {
  switch (v.kind) {
    case Kind::Missing:
    case Kind::Nil:
      return CompareKind::None;
    case Kind::List:
      return CompareKind::List;
    case Kind::Map:
    case Kind::Files:
    case Kind::Spec:
    case Kind::Root:
      return CompareKind::Map;
    default:
      return CompareKind::Basic;
  }
}

// Nil as eq sees it: no value at all, or a file spec given as null.
bool isNil(const TValue& v) {
  return !v.valid() || v.kind == Kind::Nil || (v.kind == Kind::Spec && v.fileSpec().null);
}

// Renders a value with the template's own sprintf, which takes a pointer to the arguments and
// their count, for use in error messages.
std::string sprintS(const TValue& v) {
  std::string s;
  sprintf(s, "%s", &v, 1);
  return s;
}

// Used when two values have different basic kinds that cannot meet, such as a string and an
// integer. The message below it is for kinds that have no order at all.
const char* kBadComparison = "incompatible types for comparison";
const char* kBadComparisonType = "invalid type for comparison";

bool eq(std::span<const TValue> args, bool* result, std::string* err) {
  TValue a = args[0].unwrapped();
  if (args.size() < 2) {
    *err = "missing argument for comparison";
    return false;
  }
  BasicKind k1 = basicKind(a);
  for (size_t i = 1; i < args.size(); ++i) {
    TValue b = args[i].unwrapped();
    BasicKind k2 = basicKind(b);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
        truth = a.i >= 0 && a.i == b.i;
      } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
        truth = b.i >= 0 && a.i == b.i;
      } else if (a.valid() && b.valid()) {
        *err = kBadComparison;
        return false;
      }
    } else {
      switch (k1) {
        case BasicKind::Bool:
          truth = a.b == b.b;
          break;
        case BasicKind::Int:
        case BasicKind::Uint:
          truth = a.i == b.i;
          break;
        case BasicKind::Float:
          truth = a.f == b.f;
          break;
        case BasicKind::String:
          truth = a.s() == b.s();
          break;
        case BasicKind::Invalid: {
          // Maps and lists: any two of one kind, or one and nil, may meet;
          // they are equal only when both are nil, since no two maps or
          // lists compare.
          CompareKind c1 = compareKind(a), c2 = compareKind(b);
          if (c1 != c2 && c1 != CompareKind::None && c2 != CompareKind::None) {
            std::string bv;
            printDefault(bv, b);
            *err = fmt::format("non-comparable types {}: {}, {}: {}", sprintS(a), typeName(a),
                               typeName(b), bv);
            return false;
          }
          if (isNil(a) || isNil(b)) {
            truth = isNil(a) == isNil(b);
          } else {
            *err = fmt::format("non-comparable type {}: {}", sprintS(b), typeName(b));
            return false;
          }
          break;
        }
      }
    }
    if (truth) {
      *result = true;
      return true;
    }
  }
  *result = false;
  return true;
}

bool lt(const TValue& x, const TValue& y, bool* result, std::string* err) {
  TValue a = x.unwrapped(), b = y.unwrapped();
  BasicKind k1 = basicKind(a), k2 = basicKind(b);
  if (k1 == BasicKind::Invalid || k2 == BasicKind::Invalid) {
    *err = kBadComparisonType;
    return false;
  }
  if (k1 != k2) {
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
      *result = a.i < 0 || a.i < b.i;
    } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
      *result = b.i >= 0 && a.i < b.i;
    } else {
      *err = kBadComparison;
      return false;
    }
    return true;
  }
  switch (k1) {
    case BasicKind::Bool:
      *err = kBadComparisonType;
      return false;
    case BasicKind::Int:
    case BasicKind::Uint:
      *result = a.i < b.i;
      break;
    case BasicKind::Float:
      *result = a.f < b.f;
      break;
    case BasicKind::String:
      *result = a.s() < b.s();
      break;
    case BasicKind::Invalid:
      break;
  }
  return true;
}

bool le(const TValue& a, const TValue& b, bool* result, std::string* err) {
  if (!lt(a, b, result, err)) return false;
  if (*result) return true;
  const TValue args[2] = {a, b};
  return eq(args, result, err);
}

// An index argument as an integer within [0, cap].
bool indexArg(const TValue& v, long long cap, long long* out, std::string* err) {
  if (v.kind == Kind::Int || v.kind == Kind::Uint8) {
    if (v.iface) {
      *err = "cannot index slice/array with type interface {}";
      return false;
    }
    if (v.i < 0 || v.i > cap) {
      *err = fmt::format("index out of range: {}", v.i);
      return false;
    }
    *out = v.i;
    return true;
  }
  if (v.kind == Kind::Missing) {
    *err = "cannot index slice/array with nil";
    return false;
  }
  *err = fmt::format("cannot index slice/array with type {}", staticTypeName(v));
  return false;
}

bool mapKey(const TValue& k, std::string* key, std::string* err) {
  TValue v = k.unwrapped();
  if (!v.valid()) {
    *err = "value is nil; should be of type string";
    return false;
  }
  if (v.kind != Kind::String) {
    *err = fmt::format("value has type {}; should be string", typeName(v));
    return false;
  }
  *key = std::string(v.s());
  return true;
}

bool index(std::span<TValue> args, TValue* out, std::string* err) {
  TValue item = args[0].unwrapped();
  if (!item.valid()) {
    *err = "index of untyped nil";
    return false;
  }
  for (size_t n = 1; n < args.size(); ++n) {
    TValue idx = args[n].unwrapped();
    if (item.kind == Kind::Nil) {
      *err = "index of nil pointer";
      return false;
    }
    TValue next;
    switch (item.kind) {
      case Kind::List:
      case Kind::String: {
        long long len = item.kind == Kind::List ? static_cast<long long>(item.items().size())
                                                : static_cast<long long>(item.s().size());
        long long x;
        if (!indexArg(idx, len, &x, err)) return false;
        if (x == len) {
          *err = item.kind == Kind::List ? "reflect: slice index out of range"
                                         : "reflect: string index out of range";
          return false;
        }
        if (item.kind == Kind::List) {
          next = TValue::json(item.items()[static_cast<size_t>(x)]);
        } else {
          next.kind = Kind::Uint8;
          next.i = static_cast<unsigned char>(item.s()[static_cast<size_t>(x)]);
        }
        break;
      }
      case Kind::Map:
      case Kind::Root:
      case Kind::Files:
      case Kind::Spec: {
        std::string key;
        if (!mapKey(idx, &key, err)) return false;
        if (item.kind == Kind::Map) {
          auto it = item.map().find(key);
          if (it != item.map().end()) {
            next = TValue::json(it->second);
          } else {
            next.kind = Kind::Nil;
            next.iface = true;
          }
        } else if (item.kind == Kind::Root) {
          const Data& d = item.root();
          next.iface = true;
          if (key == "vars" && d.vars) {
            next.kind = Kind::Map;
            next.p = d.vars;
          } else if (key == "files" && d.files) {
            next.kind = Kind::Files;
            next.p = d.files;
          } else {
            next.kind = Kind::Nil;
          }
        } else if (item.kind == Kind::Files) {
          auto it = item.files().find(key);
          next = TValue::spec(it != item.files().end() ? it->second : kNullSpec);
        } else {
          auto it = item.fileSpec().find(key);
          if (it != item.fileSpec().end()) {
            next = TValue::ref(it->second);
          } else {
            next = TValue::str("");
          }
        }
        break;
      }
      default:
        *err = fmt::format("can't index item of type {}", typeName(item));
        return false;
    }
    item = std::move(next);
  }
  *out = std::move(item);
  return true;
}

bool slice(std::span<TValue> args, TValue* out, std::string* err) {
  TValue item = args[0].unwrapped();
  if (!item.valid()) {
    *err = "slice of untyped nil";
    return false;
  }
  size_t nidx = args.size() - 1;
  if (nidx > 3) {
    *err = fmt::format("too many slice indexes: {}", nidx);
    return false;
  }
  long long cap;
  if (item.kind == Kind::String) {
    if (nidx == 3) {
      *err = "cannot 3-index slice a string";
      return false;
    }
    cap = static_cast<long long>(item.s().size());
  } else if (item.kind == Kind::List) {
    cap = static_cast<long long>(item.cap - item.lo);
  } else {
    *err = fmt::format("can't slice item of type {}", typeName(item));
    return false;
  }
  long long idx[3] = {0, length(item), cap};
  for (size_t n = 0; n < nidx; ++n) {
    if (!indexArg(args[n + 1], cap, &idx[n], err)) return false;
  }
  if (idx[0] > idx[1]) {
    *err = fmt::format("invalid slice index: {} > {}", idx[0], idx[1]);
    return false;
  }
  if (nidx == 3 && idx[1] > idx[2]) {
    *err = fmt::format("invalid slice index: {} > {}", idx[1], idx[2]);
    return false;
  }
  size_t from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
  if (item.kind == Kind::String) {
    // A slice of text that outlives the run shares it, as a list slice does.
    std::string_view cut = item.s().substr(from, to - from);
    *out = item.owned ? TValue::str(std::string(cut)) : TValue::ref(cut);
  } else {
    // A slice shares the list it was cut from.
    *out = item;
    out->hi = item.lo + to;
    if (nidx == 3) out->cap = item.lo + static_cast<size_t>(idx[2]);
    out->lo = item.lo + from;
  }
  return true;
}

// The text that html, js and urlquery escape: a lone string as it is,
// otherwise the arguments printed together, a missing one as <no value>.
std::string joinArgs(std::span<TValue> args) {
  if (args.size() == 1 && args[0].kind == Kind::String) return std::string(args[0].s());
  // Overwrites the caller's arguments in place, nil ones as well as missing ones, so they must not
  // be needed in their old form afterwards.
  for (TValue& a : args) {
    if (a.kind == Kind::Missing || a.kind == Kind::Nil) a = TValue::str("<no value>");
  }
  std::string s;
  sprint(s, args.data(), args.size());
  return s;
}

// Works byte by byte. This leaves multi-byte UTF-8 intact, since its bytes never equal the ASCII
// characters handled here.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // A NUL byte is replaced by U+FFFD, written as its three UTF-8 bytes.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s.substr(i), &len);
    if (isPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    }
    i += len;
  }
  return out;
}

std::string urlQueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

bool findBuiltin(std::string_view name, Builtin* b) {
  static const std::pair<std::string_view, Builtin> kNames[] = {
      {"and", Builtin::And},
      {"call", Builtin::Call},
      {"eq", Builtin::Eq},
      {"ge", Builtin::Ge},
      {"gt", Builtin::Gt},
      {"html", Builtin::Html},
      {"index", Builtin::Index},
      {"js", Builtin::Js},
      {"le", Builtin::Le},
      {"len", Builtin::Len},
      {"lt", Builtin::Lt},
      {"ne", Builtin::Ne},
      {"not", Builtin::Not},
      {"or", Builtin::Or},
      {"print", Builtin::Print},
      {"printf", Builtin::Printf},
      {"println", Builtin::Println},
      {"slice", Builtin::Slice},
      {"urlquery", Builtin::Urlquery},
  };
  for (const auto& [n, v] : kNames) {
    if (n == name) {
      *b = v;
      return true;
    }
  }
  return false;
}

const Signature& signatureOf(Builtin b) {
  using P = Param;
  static const Signature kValueRest{2, true, {P::Value, P::Value}, P::Value};
  static const Signature kOne{1, false, {P::Value, P::Value}, P::Value};
  static const Signature kTwo{2, false, {P::Value, P::Value}, P::Value};
  static const Signature kAnyRest{1, true, {P::Any, P::Any}, P::Any};
  static const Signature kPrintf{2, true, {P::String, P::Any}, P::Any};
  static const Signature kString{1, false, {P::String, P::String}, P::String};
  switch (b) {
    case Builtin::And:
    case Builtin::Or:
    case Builtin::Call:
    case Builtin::Eq:
    case Builtin::Index:
    case Builtin::Slice:
      return kValueRest;
    case Builtin::Not:
    case Builtin::Len:
      return kOne;
    case Builtin::Ne:
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge:
      return kTwo;
    case Builtin::Html:
    case Builtin::Js:
    case Builtin::Urlquery:
    case Builtin::Print:
    case Builtin::Println:
      return kAnyRest;
    case Builtin::Printf:
      return kPrintf;
    case Builtin::User:
      return kString;
  }
  return kString;
}

bool callBuiltin(Builtin b, std::span<TValue> args, TValue* out, std::string* err) {
  bool r = false;
  switch (b) {
    case Builtin::Not:
      *out = TValue::boolean(!truth(args[0]));
      return true;
    case Builtin::Len: {
      const TValue& v = args[0];
      if (v.kind == Kind::Missing) {
        *err = "reflect: call of reflect.Value.Type on zero Value";
        return false;
      }
      if (v.kind == Kind::Nil) {
        *err = "len of nil pointer";
        return false;
      }
      long long n = length(v);
      if (n < 0) {
        *err = fmt::format("len of type {}", typeName(v));
        return false;
      }
      *out = TValue::integer(n);
      return true;
    }
    case Builtin::Index:
      return index(args, out, err);
    case Builtin::Slice:
      return slice(args, out, err);
    case Builtin::Call: {
      TValue f = args[0].unwrapped();
      *err = f.valid() ? fmt::format("non-function of type {}", typeName(f)) : "call of nil";
      return false;
    }
    case Builtin::Eq:
      if (!eq(args, &r, err)) return false;
      *out = TValue::boolean(r);
      return true;
    case Builtin::Ne: {
      if (!eq(args, &r, err)) return false;
      *out = TValue::boolean(!r);
      return true;
    }
    case Builtin::Lt:
      if (!lt(args[0], args[1], &r, err)) return false;
      *out = TValue::boolean(r);
      return true;
    case Builtin::Le:
      if (!le(args[0], args[1], &r, err)) return false;
      *out = TValue::boolean(r);
      return true;
    case Builtin::Gt:
      if (!le(args[0], args[1], &r, err)) return false;
      *out = TValue::boolean(!r);
      return true;
    case Builtin::Ge:
      if (!lt(args[0], args[1], &r, err)) return false;
      *out = TValue::boolean(!r);
      return true;
    case Builtin::Print: {
      std::string s;
      sprint(s, args.data(), args.size());
      *out = TValue::str(std::move(s));
      return true;
    }
    case Builtin::Println: {
      std::string s;
      sprintln(s, args.data(), args.size());
      *out = TValue::str(std::move(s));
      return true;
    }
    case Builtin::Printf: {
      std::string s;
      sprintf(s, args[0].s(), args.data() + 1, args.size() - 1);
      *out = TValue::str(std::move(s));
      return true;
    }
    case Builtin::Html:
      *out = TValue::str(htmlEscape(joinArgs(args)));
      return true;
    case Builtin::Js:
      *out = TValue::str(jsEscape(joinArgs(args)));
      return true;
    case Builtin::Urlquery:
      *out = TValue::str(urlQueryEscape(joinArgs(args)));
      return true;
    case Builtin::And:
    case Builtin::Or:
    case Builtin::User:
      break;
  }
  *err = "internal error: not a callable built-in";
  return false;
}

}  // namespace nextboot::tmpl
