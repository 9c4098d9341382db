#pragma once

#include <memory>
#include <string_view>

#include "nextboot/error.h"
#include "nextboot/reader.h"
#include "nextboot/v1.h"

namespace nextboot {

// Reads the first JSON value of `src` (nothing after it) as a configuration
// document into a new record. The document null gives `*out == nullptr`.
// On error `*out` is untouched and the reader's error text is returned
// ("EOF" for an empty source, "unexpected EOF" for a cut one).
Error decodeConfig(Reader& src, std::unique_ptr<Config>* out);

// The same for a document held in memory.
Error decodeConfig(std::string_view text, std::unique_ptr<Config>* out);

}  // namespace nextboot
