#pragma once

#include <string_view>

namespace nextboot::http {

// The standard reason phrase of an HTTP status code ("Not Found"), or the
// empty text for a code without one.
std::string_view statusText(int code);

}  // namespace nextboot::http
