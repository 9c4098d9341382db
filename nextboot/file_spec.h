#pragma once

#include "nextboot/base/string_map.h"

namespace nextboot {

// One entry of `V1::Files`: "url" (required), "sha256" (optional) and
// "name" (the staged temporary file, added by staging). A spec given as
// JSON null reads like an empty one but renders back as null.
struct FileSpec : StringMap {
  using StringMap::StringMap;
  bool null = false;
};

}  // namespace nextboot
