#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nextboot {

// An error value: either none (success) or a text that travels upward
// unchanged until the supervisor turns it into the result message.
// Copies share the text, so a fixed error keeps its identity: `a.is(b)`
// tells whether two errors are the same value.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // True when this holds an error.
  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const;

  // Whether both are the same error value (not just the same text).
  bool is(const Error& other) const { return text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// The system's error for operation `op` on `path` with errno `err`, worded
// as the platform prints it: "open /x: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int err);

// The lower-case reason text for errno `err` ("no such file or directory").
std::string errnoText(int err);

}  // namespace nextboot
