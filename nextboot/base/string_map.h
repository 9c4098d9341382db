#pragma once

#include <map>
#include <string>

namespace nextboot {

// Text to text, in byte order of the keys.
using StringMap = std::map<std::string, std::string>;

}  // namespace nextboot
