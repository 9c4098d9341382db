#pragma once

#include <string>
#include <string_view>

namespace nextboot {

// `url` with the password of its user-info part, if any, replaced by "***",
// for log lines and error texts.
std::string maskPassword(std::string_view url);

}  // namespace nextboot
