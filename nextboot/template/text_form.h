#pragma once

#include <string>

#include "nextboot/json/value.h"

namespace nextboot::tmpl {

// The default text form of a value (as `%v` prints it): strings as they
// are, numbers in shortest form (1e+06, 100000, 1e-05), "<nil>", lists as
// [a b], maps as map[k:v ...] in byte order of the keys.
std::string defaultText(const json::Value& v);
void appendDefaultText(std::string& out, const json::Value& v);

// A number as `%v` prints a 64-bit float.
std::string formatNumber(double d);

}  // namespace nextboot::tmpl
