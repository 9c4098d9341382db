#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"
#include "nextboot/json/value.h"

// A streaming JSON reader that decodes into a caller's types, described
// and filled through a Schema, with the error texts of the configuration
// document format. It knows no configuration type of its own.
namespace nextboot::json {

// A target type, numbered by the schema. kAny and kSkip are the reader's.
using TypeId = uint8_t;
inline constexpr TypeId kAny = 0;   // any JSON value, kept as a Value
inline constexpr TypeId kSkip = 1;  // any JSON value, checked and dropped

// What JSON a target type takes: an object (a struct or a map), an array
// of any values, or a text. Null is taken by every type.
enum class Shape : uint8_t { kObject, kArray, kText };

// The type and the record field (for the wording of errors) of a member
// or an element.
struct Child {
  TypeId type;
  const char* field;  // "" outside any field
};

// Describes the target types and receives what is read, in document
// order. Calls stop after the first type error; the document is then
// rejected as a whole, so the schema's work is dropped.
class Schema {
 public:
  virtual ~Schema() = default;
  virtual Shape shape(TypeId t) const = 0;
  // The type's name in error texts ("map[string]string").
  virtual const char* typeName(TypeId t) const = 0;
  // The member `key` of an object of type `parent` (or, with an empty key,
  // an element of an array of it), which belongs to field `field`.
  virtual Child child(TypeId parent, std::string_view key, const char* field) const = 0;

  // An object or array of type `t` begins.
  virtual void begin(TypeId t) = 0;
  // A text, or a value of kind kAny, for member `key` of the innermost
  // open container, of type `container` (the key is empty in an array).
  virtual void text(TypeId container, std::string&& key, std::string&& s) = 0;
  virtual void value(TypeId container, std::string&& key, Value&& v) = 0;
  // Null in place of an object or array of type `t`, for member `key` of
  // its container (empty for the document itself).
  virtual void null(TypeId t, std::string&& key) = 0;
  // The object or array of type `t`, member `key` of its container, ends.
  virtual void end(TypeId t, std::string&& key) = 0;
};

// Reads the first JSON value of `src` (nothing after it) as type `root`.
// Returns the reader's error ("EOF" for an empty source, "unexpected EOF"
// for a cut one). The source is read in chunks and never again once the
// value is complete, so it may be a stream that stays open. A syntax
// error (nesting deeper than 10,000 levels included) stops at once; a
// value of the wrong kind, or a number too large for a double, is
// reported after the rest of the document was read.
Error decode(Reader& src, TypeId root, Schema& schema);
// The same for a document held in memory.
Error decode(std::string_view text, TypeId root, Schema& schema);

// Whether member name `key` selects the field `name` (lower-case ASCII):
// equal ignoring ASCII case, where the Kelvin sign also stands for k and
// the long s for s.
bool nameMatches(std::string_view key, std::string_view name);

}  // namespace nextboot::json
