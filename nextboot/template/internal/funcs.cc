#include "nextboot/template/internal/funcs.h"

#include <type_traits>

#include "fmt/format.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/unicode.h"
#include "nextboot/base/utf8.h"
#include "util/hex.h"

namespace nextboot::tmpl {

using json::List;
using json::Map;
using json::Value;
namespace {

enum class BasicKind { Invalid, Bool, Int, Uint, Float, String };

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
    case Kind::Object:
      return CompareKind::Map;
    default:
      return CompareKind::Basic;
  }
}

// Nil as eq sees it: no value at all, or one that says it is nil (a file
// spec given as null).
bool isNil(const TValue& v) {
  return !v.valid() || v.kind == Kind::Nil || (v.kind == Kind::Object && v.obj->isNil(v.p));
}

std::string sprintS(const TValue& v) {
  std::string s;
  sprintf(s, "%s", &v, 1);
  return s;
}

const char* kBadComparison = "incompatible types for comparison";
const char* kBadComparisonType = "invalid type for comparison";

Error eq(std::span<const TValue> args, bool* result) {
  TValue a = args[0].unwrapped();
  if (args.size() < 2) {
    return Error("missing argument for comparison");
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
        return Error(kBadComparison);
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
            return Error(fmt::format("non-comparable types {}: {}, {}: {}", sprintS(a), typeName(a),
                                     typeName(b), bv));
          }
          if (isNil(a) || isNil(b)) {
            truth = isNil(a) == isNil(b);
          } else {
            return Error(fmt::format("non-comparable type {}: {}", sprintS(b), typeName(b)));
          }
          break;
        }
      }
    }
    if (truth) {
      *result = true;
      return {};
    }
  }
  *result = false;
  return {};
}

Error lt(const TValue& x, const TValue& y, bool* result) {
  TValue a = x.unwrapped(), b = y.unwrapped();
  BasicKind k1 = basicKind(a), k2 = basicKind(b);
  if (k1 == BasicKind::Invalid || k2 == BasicKind::Invalid) {
    return Error(kBadComparisonType);
  }
  if (k1 != k2) {
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
      *result = a.i < 0 || a.i < b.i;
    } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
      *result = b.i >= 0 && a.i < b.i;
    } else {
      return Error(kBadComparison);
    }
    return {};
  }
  switch (k1) {
    case BasicKind::Bool:
      return Error(kBadComparisonType);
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
  return {};
}

Error le(const TValue& a, const TValue& b, bool* result) {
  if (Error e = lt(a, b, result)) return e;
  if (*result) return {};
  const TValue args[2] = {a, b};
  return eq(args, result);
}

// An index argument as an integer within [0, cap].
Error indexArg(const TValue& v, long long cap, long long* out) {
  if (v.kind == Kind::Int || v.kind == Kind::Uint8) {
    if (v.iface) {
      return Error("cannot index slice/array with type interface {}");
    }
    if (v.i < 0 || v.i > cap) {
      return Error(fmt::format("index out of range: {}", v.i));
    }
    *out = v.i;
    return {};
  }
  if (v.kind == Kind::Missing) {
    return Error("cannot index slice/array with nil");
  }
  return Error(fmt::format("cannot index slice/array with type {}", staticTypeName(v)));
}

Error mapKey(const TValue& k, std::string* key) {
  TValue v = k.unwrapped();
  if (!v.valid()) {
    return Error("value is nil; should be of type string");
  }
  if (v.kind != Kind::String) {
    return Error(fmt::format("value has type {}; should be string", typeName(v)));
  }
  *key = std::string(v.s());
  return {};
}

Error index(std::span<TValue> args, TValue* out) {
  TValue item = args[0].unwrapped();
  if (!item.valid()) {
    return Error("index of untyped nil");
  }
  for (size_t n = 1; n < args.size(); ++n) {
    TValue idx = args[n].unwrapped();
    if (item.kind == Kind::Nil) {
      return Error("index of nil pointer");
    }
    TValue next;
    switch (item.kind) {
      case Kind::List:
      case Kind::String: {
        long long len = item.kind == Kind::List ? static_cast<long long>(item.items().size())
                                                : static_cast<long long>(item.s().size());
        long long x;
        if (Error e = indexArg(idx, len, &x)) return e;
        if (x == len) {
          return Error(item.kind == Kind::List ? "reflect: slice index out of range"
                                               : "reflect: string index out of range");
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
      case Kind::Object: {
        std::string key;
        if (Error e = mapKey(idx, &key)) return e;
        if (item.kind == Kind::Map) {
          auto it = item.map().find(key);
          if (it != item.map().end()) {
            next = TValue::json(it->second);
          } else {
            next.kind = Kind::Nil;
            next.iface = true;
          }
        } else {
          next = item.obj->member(item.p, key);
          if (!next.valid()) next = item.obj->zero();
        }
        break;
      }
      default:
        return Error(fmt::format("can't index item of type {}", typeName(item)));
    }
    item = std::move(next);
  }
  *out = std::move(item);
  return {};
}

Error slice(std::span<TValue> args, TValue* out) {
  TValue item = args[0].unwrapped();
  if (!item.valid()) {
    return Error("slice of untyped nil");
  }
  size_t nidx = args.size() - 1;
  if (nidx > 3) {
    return Error(fmt::format("too many slice indexes: {}", nidx));
  }
  long long cap;
  if (item.kind == Kind::String) {
    if (nidx == 3) {
      return Error("cannot 3-index slice a string");
    }
    cap = static_cast<long long>(item.s().size());
  } else if (item.kind == Kind::List) {
    cap = static_cast<long long>(item.cap - item.lo);
  } else {
    return Error(fmt::format("can't slice item of type {}", typeName(item)));
  }
  long long idx[3] = {0, length(item), cap};
  for (size_t n = 0; n < nidx; ++n) {
    if (Error e = indexArg(args[n + 1], cap, &idx[n])) return e;
  }
  if (idx[0] > idx[1]) {
    return Error(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  }
  if (nidx == 3 && idx[1] > idx[2]) {
    return Error(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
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
  return {};
}

// The text that html, js and urlquery escape: a lone string as it is,
// otherwise the arguments printed together, a missing one as <no value>.
std::string joinArgs(std::span<TValue> args) {
  if (args.size() == 1 && args[0].kind == Kind::String) return std::string(args[0].s());
  for (TValue& a : args) {
    if (a.kind == Kind::Missing || a.kind == Kind::Nil) a = TValue::str("<no value>");
  }
  std::string s;
  sprint(s, args.data(), args.size());
  return s;
}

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
            util::appendHexByte(out, c, util::kHexUpper);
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

using P = Param;
constexpr Signature kValueRest{2, true, {P::Value, P::Value}, P::Value};
constexpr Signature kOne{1, false, {P::Value, P::Value}, P::Value};
constexpr Signature kTwo{2, false, {P::Value, P::Value}, P::Value};
constexpr Signature kAnyRest{1, true, {P::Any, P::Any}, P::Any};
constexpr Signature kPrintf{2, true, {P::String, P::Any}, P::Any};

Error callLen(std::span<TValue> args, TValue* out) {
  const TValue& v = args[0];
  if (v.kind == Kind::Missing) return Error("reflect: call of reflect.Value.Type on zero Value");
  if (v.kind == Kind::Nil) return Error("len of nil pointer");
  long long n = length(v);
  if (n < 0) return Error(fmt::format("len of type {}", typeName(v)));
  *out = TValue::integer(n);
  return {};
}

Error callCall(std::span<TValue> args, TValue*) {
  TValue f = args[0].unwrapped();
  return Error(f.valid() ? fmt::format("non-function of type {}", typeName(f)) : "call of nil");
}

// A comparison `cmp`, its result negated when `negate`.
template <auto cmp, bool negate>
Error compare(std::span<TValue> args, TValue* out) {
  bool r = false;
  Error err;
  if constexpr (std::is_invocable_v<decltype(cmp), std::span<const TValue>, bool*>) {
    err = cmp(args, &r);
  } else {
    err = cmp(args[0], args[1], &r);
  }
  if (err) return err;
  *out = TValue::boolean(r != negate);
  return {};
}

Error callNot(std::span<TValue> args, TValue* out) {
  *out = TValue::boolean(!truth(args[0]));
  return {};
}

Error callPrint(std::span<TValue> args, TValue* out) {
  std::string s;
  sprint(s, args.data(), args.size());
  *out = TValue::str(std::move(s));
  return {};
}

Error callPrintln(std::span<TValue> args, TValue* out) {
  std::string s;
  sprintln(s, args.data(), args.size());
  *out = TValue::str(std::move(s));
  return {};
}

Error callPrintf(std::span<TValue> args, TValue* out) {
  std::string s;
  sprintf(s, args[0].s(), args.data() + 1, args.size() - 1);
  *out = TValue::str(std::move(s));
  return {};
}

template <std::string (*escape)(std::string_view)>
Error callEscape(std::span<TValue> args, TValue* out) {
  *out = TValue::str(escape(joinArgs(args)));
  return {};
}

// In byte order of the names.
constexpr Builtin kBuiltins[] = {
    {"and", kValueRest, Builtin::kAnd, false, nullptr},
    {"call", kValueRest, Builtin::kCall, false, callCall},
    {"eq", kValueRest, Builtin::kCall, true, compare<eq, false>},
    {"ge", kTwo, Builtin::kCall, false, compare<lt, true>},
    {"gt", kTwo, Builtin::kCall, false, compare<le, true>},
    {"html", kAnyRest, Builtin::kCall, true, callEscape<htmlEscape>},
    {"index", kValueRest, Builtin::kCall, false, index},
    {"js", kAnyRest, Builtin::kCall, true, callEscape<jsEscape>},
    {"le", kTwo, Builtin::kCall, false, compare<le, false>},
    {"len", kOne, Builtin::kCall, false, callLen},
    {"lt", kTwo, Builtin::kCall, false, compare<lt, false>},
    {"ne", kTwo, Builtin::kCall, true, compare<eq, true>},
    {"not", kOne, Builtin::kCall, false, callNot},
    {"or", kValueRest, Builtin::kOr, false, nullptr},
    {"print", kAnyRest, Builtin::kCall, true, callPrint},
    {"printf", kPrintf, Builtin::kCall, true, callPrintf},
    {"println", kAnyRest, Builtin::kCall, true, callPrintln},
    {"slice", kValueRest, Builtin::kCall, false, slice},
    {"urlquery", kAnyRest, Builtin::kCall, true, callEscape<util::queryEscape>},
};

}  // namespace

const Signature kStringFunc{1, false, {Param::String, Param::String}, Param::String};

std::span<const Builtin> builtins() { return kBuiltins; }

const Builtin* findBuiltin(std::string_view name) {
  for (const Builtin& b : kBuiltins) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

}  // namespace nextboot::tmpl
