#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nextboot {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 character at the start of `s` (which must not be empty)
// and stores its length in `*len`. Invalid or truncated sequences, overlong
// forms and surrogates decode as U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t* len);

// Appends `r` in UTF-8.
void appendRune(std::string& out, char32_t r);

}  // namespace nextboot
