#pragma once

// The values a running template handles, with the type information that
// error texts and formatting need.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "nextboot/template/template.h"
#include "util/function_ref.h"

namespace nextboot::tmpl {

enum class Kind : uint8_t {
  Missing,  // no value: an absent key, or nothing at all
  Nil,      // a null held in an interface slot (only when `iface`)
  Bool,
  Int,
  Uint8,  // a byte taken out of a string
  Float,
  String,
  List,    // a JSON list
  Map,     // a JSON object, or the variables
  Object,  // a map of the caller's own type (see ObjectType), such as the template data
};

class ObjectType;

struct TValue {
  Kind kind = Kind::Missing;
  // Held in an interface slot (a JSON container or the data map): such a
  // value reports its slot's type, "interface {}", in some messages.
  bool iface = false;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  bool owned = false;  // String: the text is in `own`, else borrowed in `sv`
  std::string_view sv;
  std::string own;
  const void* p = nullptr;          // List, Map, Object
  const ObjectType* obj = nullptr;  // Object: the type of `p`
  // List: the elements [lo, hi) of the list at `p`, which a slice may
  // extend up to `cap`.
  size_t lo = 0, hi = 0, cap = 0;

  static TValue str(std::string s) {
    TValue v;
    v.kind = Kind::String;
    v.owned = true;
    v.own = std::move(s);
    return v;
  }
  static TValue ref(std::string_view s) {
    TValue v;
    v.kind = Kind::String;
    v.sv = s;
    return v;
  }
  static TValue integer(int64_t n) {
    TValue v;
    v.kind = Kind::Int;
    v.i = n;
    return v;
  }
  static TValue boolean(bool x) {
    TValue v;
    v.kind = Kind::Bool;
    v.b = x;
    return v;
  }
  static TValue number(double d) {
    TValue v;
    v.kind = Kind::Float;
    v.f = d;
    return v;
  }
  // A JSON value as held in an interface slot.
  static TValue json(const json::Value& j);
  // A value of the caller's type `type` at `self`.
  static TValue object(const ObjectType& type, const void* self, bool inInterface = false) {
    TValue v;
    v.kind = Kind::Object;
    v.obj = &type;
    v.p = self;
    v.iface = inInterface;
    return v;
  }

  std::string_view s() const { return owned ? std::string_view(own) : sv; }
  std::span<const json::Value> items() const {
    return {static_cast<const json::List*>(p)->data() + lo, hi - lo};
  }
  const json::Map& map() const { return *static_cast<const json::Map*>(p); }

  bool valid() const { return kind != Kind::Missing; }
  // The value out of its interface slot: a null becomes Missing.
  TValue unwrapped() const {
    TValue v = *this;
    v.iface = false;
    if (v.kind == Kind::Nil) v.kind = Kind::Missing;
    return v;
  }
};

// A map-shaped type of the caller's, which the engine reaches only through
// this interface: the template data and what it holds besides JSON values.
// Its members are looked up by name, as fields and as index keys, and taken
// in byte order of their names by range and printing.
class ObjectType {
 public:
  virtual ~ObjectType() = default;
  // The type's name in messages and for %T ("map[string]interface {}").
  virtual std::string_view name() const = 0;
  // The number of members of `self`.
  virtual size_t size(const void* self) const = 0;
  // The member `key` of `self`; a value that is not valid() when none.
  virtual TValue member(const void* self, std::string_view key) const = 0;
  // What index gives for a key that `self` lacks: its element type's zero.
  virtual TValue zero() const = 0;
  // Calls `fn` with each member's name and value in byte order of the
  // names, until `fn` returns false.
  virtual void forEach(const void* self,
                       util::FunctionRef<bool(std::string_view, const TValue&)> fn) const = 0;
  // Whether `self` is nil: it equals nil and prints as NAME(nil) with %#v.
  virtual bool isNil(const void* self) const {
    (void)self;
    return false;
  }
};

// The dynamic type's name ("string", "map[string]interface {}", ...).
std::string_view typeName(const TValue& v);
// The slot's type: "interface {}" for a value in an interface slot.
std::string_view staticTypeName(const TValue& v);
// Truth as if/with/and/or/not see it, after leaving the interface slot.
bool truth(const TValue& v);
// The length of a string, list or map value; -1 for other kinds.
long long length(const TValue& v);

// Formatting the way the template functions print: `%v` and friends.
void sprint(std::string& out, const TValue* args, size_t n);
void sprintln(std::string& out, const TValue* args, size_t n);
void sprintf(std::string& out, std::string_view format, const TValue* args, size_t n);
// One value in its default form (as `{{.}}` and `%v` print it).
void printDefault(std::string& out, const TValue& v);

}  // namespace nextboot::tmpl
