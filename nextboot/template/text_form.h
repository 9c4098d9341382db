#pragma once

#include <string>

#include "nextboot/base/string_map.h"
#include "nextboot/json/value.h"

namespace nextboot {

// The default text form of a value (as `%v` prints it): strings as they
// are, numbers in shortest form (1e+06, 100000, 1e-05), "<nil>", lists as
// [a b], maps as map[k:v ...] in byte order of the keys.
std::string defaultText(const Value& v);
void appendDefaultText(std::string& out, const Value& v);
std::string defaultText(const StringMap& m);

// A number as `%v` prints a 64-bit float.
std::string formatNumber(double d);

}  // namespace nextboot
