#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nextboot {

// A string in double quotes with escapes, as `%q` prints it: characters
// that are not printable (see isPrintRune) are escaped.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// A list of strings as `%q` prints it: ["a" "b"].
std::string quoteList(const std::vector<std::string>& words);

}  // namespace nextboot
