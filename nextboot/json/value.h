#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace nextboot::json {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// A JSON value as the configuration holds it in `Vars` and `Commands`:
// null, boolean, number (always a 64-bit float), text, list or map.
struct Value {
  using Variant = std::variant<std::nullptr_t, bool, double, std::string, List, Map>;
  Variant v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(int i) : v(static_cast<double>(i)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Documents from the network may nest thousands of levels deep: the
  // destructor takes them apart without recursing.
  ~Value() {
    if (hasChildren()) destroyChildren();
  }

  // What the value holds, for switches; tied to the alternatives of Variant
  // below, so a change of their order cannot go unnoticed.
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kList, kMap };
  Type type() const { return static_cast<Type>(v.index()); }

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isNumber() const { return std::holds_alternative<double>(v); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isList() const { return std::holds_alternative<List>(v); }
  bool isMap() const { return std::holds_alternative<Map>(v); }

  bool asBool() const { return std::get<bool>(v); }
  double asNumber() const { return std::get<double>(v); }
  const std::string& asString() const { return std::get<std::string>(v); }
  std::string& asString() { return std::get<std::string>(v); }
  const List& asList() const { return std::get<List>(v); }
  List& asList() { return std::get<List>(v); }
  const Map& asMap() const { return std::get<Map>(v); }
  Map& asMap() { return std::get<Map>(v); }

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

 private:
  bool hasChildren() const {
    if (auto* l = std::get_if<List>(&v)) return !l->empty();
    if (auto* m = std::get_if<Map>(&v)) return !m->empty();
    return false;
  }
  void destroyChildren() noexcept;
};

static_assert(std::is_same_v<std::variant_alternative_t<0, Value::Variant>, std::nullptr_t>);
static_assert(std::is_same_v<std::variant_alternative_t<1, Value::Variant>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Value::Variant>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Value::Variant>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<4, Value::Variant>, List>);
static_assert(std::is_same_v<std::variant_alternative_t<5, Value::Variant>, Map>);

}  // namespace nextboot::json
