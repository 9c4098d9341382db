#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "nextboot/base/error.h"
#include "nextboot/json/value.h"

// The JSON writer of the configuration's rendering: indented by four
// spaces a level, map keys in byte order.
namespace nextboot::json {

// Starts a new line indented by `depth` levels.
void newline(std::string& out, size_t depth);

// Writes `s` in double quotes. Besides the required escapes, <, > and &
// are escaped so the text can sit inside HTML, and U+2028/U+2029 so it
// can sit inside a script; bytes that are not UTF-8 become U+FFFD.
void writeString(std::string& out, std::string_view s);

// Writes a JSON value whose line is indented by `depth` levels. Fails only
// for numbers JSON cannot hold ("json: unsupported value: NaN"). No depth
// of nesting can exhaust the call stack.
Error writeValue(std::string& out, const Value& root, size_t depth);

// Writes the members of one object; `member(name)` starts each member,
// whose value the caller then writes.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, size_t depth) : out_(out), depth_(depth) {}
  void member(std::string_view name);
  void finish();

 private:
  std::string& out_;
  size_t depth_;
  size_t count_ = 0;
};

// An object of texts.
void writeStringMap(std::string& out, const std::map<std::string, std::string>& m, size_t depth);

}  // namespace nextboot::json
