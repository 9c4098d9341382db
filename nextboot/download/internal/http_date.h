#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace nextboot::download {

// Parses an HTTP date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT")
// into seconds and nanoseconds since the epoch; other forms give nothing.
// As standard HTTP clients read it: a space matches one or more spaces,
// names are matched without regard to case, the hour may have one digit,
// and a fraction of a second is accepted after the seconds.
std::optional<std::timespec> parseHttpDate(std::string_view text);

}  // namespace nextboot::download
