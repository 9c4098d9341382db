#pragma once

#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/base/string_map.h"

namespace nextboot::download {

// Stages one file spec: creates a new temporary file named after
// `fileName`, downloads `url` into it under `timeout` (verifying the
// spec's "sha256" when given) unless `dryRun`, and stores the file's path
// under "name" and in `*staged`. A failed download removes the file.
Error stageFile(Platform& platform, const std::string& fileName, const std::string& url,
                StringMap& spec, Clock::duration timeout, bool dryRun, std::string* staged);

// Removes the file staged under "name", if any, logging
// "Removing tmpfile: PATH". Never fails.
void removeStagedFile(Platform& platform, const StringMap& spec);

}  // namespace nextboot::download
