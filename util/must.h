#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nextboot/base/error.h"

namespace util {

// The process exit used by Must; tests replace it. Nothing else does.
extern void (*exitFunction)(int status);

// With an error, logs `message` followed by " (error: TEXT)" and ends the
// process with status 1 through exitFunction. With none it does nothing.
void Must(const nextboot::Error& err, std::string_view message);

// The same with a message formatted from `format` and `args`.
template <typename... Args>
void Must(const nextboot::Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return;
  Must(err, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace util
