#pragma once

#include <string>
#include <string_view>

namespace nextboot::json {

// Appends `d` as ECMAScript writes numbers: the shortest digits that read
// back to the same value, plain decimal for zero and for magnitudes in
// [1e-6, 1e21), otherwise exponent form without leading zeros (1e+21,
// 1.5e-7). Returns false, appending nothing, for NaN and infinities.
bool appendNumber(std::string& out, double d);

// Reads `text`, which must be a well-formed JSON number, as the nearest
// double. Magnitudes too small for a double read as a signed zero; false
// means the magnitude is too large for one.
bool parseNumber(std::string_view text, double* out);

}  // namespace nextboot::json
