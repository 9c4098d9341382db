#pragma once

#include <string_view>

#include <fmt/format.h>

namespace nextboot {

// Writes one log line to standard error: local "YYYY/MM/DD HH:MM:SS ",
// the message, and a newline unless the message already ends in one.
// The line is written with a single write so lines never interleave.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nextboot
