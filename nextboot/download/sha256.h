#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "nextboot/base/error.h"

// SHA-256 over OpenSSL's digest interface (the only code here that uses it).
namespace nextboot::download {

inline constexpr size_t kSha256Size = 32;

// A digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `n` bytes.
  Error update(const void* data, size_t n);
  // The 32 raw bytes of the digest of all that was added.
  Error finish(std::string* digest);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 digest (32 raw bytes) of `data`.
std::string sha256(std::string_view data);

}  // namespace nextboot::download
