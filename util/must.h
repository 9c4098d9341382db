#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace util {

// Where Must writes its line and how it ends the process. The client's
// platform object is one; tests pass one that records instead of exiting.
class FatalOutput {
 public:
  virtual ~FatalOutput() = default;
  // Writes `message` as one log line.
  virtual void logMessage(std::string_view message) = 0;
  // Ends the process with `status`.
  virtual void exitProcess(int status) = 0;
};

// Logs `message` followed by " (error: `errorText`)" and ends the process
// with status 1 through `out`.
void fail(FatalOutput& out, std::string_view message, std::string_view errorText);

// The fatal check: with an error (any value that tests true and has a
// text()), logs `message` followed by " (error: TEXT)" and ends the process
// with status 1. With none it does nothing. A "%" in `message` is kept.
template <typename E>
void Must(FatalOutput& out, const E& err, std::string_view message) {
  if (err) fail(out, message, err.text());
}

// The same with a message formatted from `format` and at least one argument.
template <typename E, typename Arg, typename... Args>
void Must(FatalOutput& out, const E& err, fmt::format_string<Arg, Args...> format, Arg&& arg,
          Args&&... args) {
  if (!err) return;
  fail(out, fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...), err.text());
}

}  // namespace util
