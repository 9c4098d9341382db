#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nextboot::download {

// The length that a "Content-Length" header value announces, in bytes, or
// -1 when there is none or it is not a plain decimal count.
int64_t contentLength(const std::optional<std::string>& value);

}  // namespace nextboot::download
