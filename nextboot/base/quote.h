#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nextboot {

// A string in double quotes with escapes, as `%q` prints it.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Whether `r` prints as itself (letters, marks, numbers, punctuation,
// symbols and the ASCII space), as opposed to being escaped.
bool isPrintRune(char32_t r);

// A list of strings as `%q` prints it: ["a" "b"].
std::string quoteList(const std::vector<std::string>& words);

}  // namespace nextboot
