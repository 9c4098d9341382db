#pragma once

#include <string_view>

#include "nextboot/base/string_map.h"

namespace nextboot {

// The kernel parameters of the kernel command line `text`: spaces and
// newlines stripped from both ends, the rest split at every single space;
// a word is name=value (at the first "=") or a name with the empty value.
// A later name overwrites an earlier one; quotes have no meaning. Every
// text gives at least one parameter (an empty text, the empty name).
StringMap parseCmdline(std::string_view text);

}  // namespace nextboot
