#pragma once

#include <string>
#include <string_view>

#include "nextboot/base/error.h"

namespace nextboot {

// Decodes hexadecimal text (two digits a byte, either case) into `*out`.
// A byte that is not a hexadecimal digit is reported in preference to an
// odd length: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string". On error `*out` is left empty.
Error hexDecode(std::string_view text, std::string* out);

// The lower-case hexadecimal text of `bytes`.
std::string hexEncode(std::string_view bytes);

}  // namespace nextboot
