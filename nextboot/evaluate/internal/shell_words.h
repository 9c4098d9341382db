#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"

namespace nextboot::evaluate {

// Cuts a command string into words by shell-style rules: separators are
// space, tab, CR and LF; single quotes take everything as written; inside
// double quotes and outside quotes a backslash takes the next character as
// written; "#" where a word could begin starts a comment up to the next
// line feed. Nothing is expanded. Invalid UTF-8 reads as U+FFFD.
//
// On success `*words` holds the words (none for a blank text). On error
// ("EOF found after escape character", "EOF found when expecting closing
// quote") `*words` is empty.
Error splitShellWords(std::string_view text, std::vector<std::string>* words);

}  // namespace nextboot::evaluate
