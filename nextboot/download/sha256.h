#pragma once

#include <string>
#include <string_view>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"

namespace nextboot {

inline constexpr size_t kSha256Size = 32;

// The SHA-256 digest (32 raw bytes) of `data`.
std::string sha256(std::string_view data);

// Reads the file `path` from its start in reads of 32 KiB and stores the
// SHA-256 digest of its whole content in `*digest`. The deadline is tested
// before each read ("context deadline exceeded"); open and read failures
// carry the system's text ("open PATH: ...", "read PATH: ...").
Error sha256File(const std::string& path, Deadline deadline, std::string* digest);

}  // namespace nextboot
