/*
 * Wraps an OpenSSL digest context so that bytes can be hashed piece by piece. The constructor
 * cannot return an Error, so a failed setup is kept in the context and reported by update() and
 * finish().
 */
#include "nextboot/download/sha256.h"

#include <openssl/evp.h>

namespace nextboot::download {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;

Error Sha256::update(const void* data, size_t n) {
  if (!ctx_->ok) return Error("sha256: cannot initialise digest");
  if (EVP_DigestUpdate(ctx_->md, data, n) != 1) return Error("sha256: cannot update digest");
  return {};
}

Error Sha256::finish(std::string* digest) {
  if (!ctx_->ok) return Error("sha256: cannot initialise digest");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // This ends the context: it takes no more data afterwards.
  if (EVP_DigestFinal_ex(ctx_->md, md, &n) != 1) return Error("sha256: cannot finish digest");
  digest->assign(reinterpret_cast<const char*>(md), n);
  return {};
}

std::string sha256(std::string_view data) {
  Sha256 h;
  std::string digest;
  // An Error tests true on failure, so an empty result, never 32 bytes long, marks a failed
  // digest.
  if (h.update(data.data(), data.size()) || h.finish(&digest)) return {};
  return digest;
}

}  // namespace nextboot::download
