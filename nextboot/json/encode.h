#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "nextboot/base/error.h"
#include "nextboot/json/value.h"

// The JSON writer of the configuration's rendering: indented by four
// spaces a level, map keys in byte order.
namespace nextboot::json {

// The text being written. It takes at most `limit` bytes; whatever would
// pass that is dropped and the sink remembers that it overflowed, so that
// a value nested deep enough to render to gigabytes (four spaces a level)
// costs no more memory than the bound.
class Sink {
 public:
  explicit Sink(size_t limit) : limit_(limit) {}

  Sink& operator+=(char c) {
    if (room(1)) text_.push_back(c);
    return *this;
  }
  Sink& operator+=(std::string_view s) {
    if (room(s.size())) text_.append(s);
    return *this;
  }
  void append(size_t n, char c) {
    if (room(n)) text_.append(n, c);
  }
  bool overflowed() const { return over_; }
  std::string take() { return std::move(text_); }

 private:
  bool room(size_t n);

  const size_t limit_;
  std::string text_;
  bool over_ = false;
};

// Starts a new line indented by `depth` levels.
void newline(Sink& out, size_t depth);

// Writes `s` in double quotes. Besides the required escapes, <, > and &
// are escaped so the text can sit inside HTML, and U+2028/U+2029 so it
// can sit inside a script; bytes that are not UTF-8 become U+FFFD.
void writeString(Sink& out, std::string_view s);

// Writes a JSON value whose line is indented by `depth` levels. Fails only
// for numbers JSON cannot hold ("json: unsupported value: NaN"). No depth
// of nesting can exhaust the call stack; a sink that overflows ends it.
Error writeValue(Sink& out, const Value& root, size_t depth);

// Writes the members of one object; `member(name)` starts each member,
// whose value the caller then writes.
class ObjectWriter {
 public:
  ObjectWriter(Sink& out, size_t depth) : out_(out), depth_(depth) {}
  void member(std::string_view name);
  void finish();

 private:
  Sink& out_;
  size_t depth_;
  size_t count_ = 0;
};

// An object of texts.
void writeStringMap(Sink& out, const std::map<std::string, std::string>& m, size_t depth);

}  // namespace nextboot::json
