#pragma once

#include <string>
#include <string_view>

namespace nextboot {

// `url` with the password of its user-info part, if any, replaced by "***",
// for log lines and error texts. The user-info is what stands before the
// last "@" of the authority, which ends at the first "/", "?" or "#".
std::string maskPassword(std::string_view url);

// `text` with the password of every URL in it masked by the same rule.
// A URL inside a text ends at the first byte that cannot stand in one
// unescaped: a space or control byte, or one of "\<>`{}|^'.
std::string maskPasswordsIn(std::string_view text);

}  // namespace nextboot
