#include "nextboot/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace nextboot {
namespace {

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr size_t kChunk = 32 * 1024;

Error newContext(Ctx* ctx) {
  ctx->reset(EVP_MD_CTX_new());
  if (!*ctx || EVP_DigestInit_ex(ctx->get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: cannot initialise digest");
  }
  return {};
}

Error finish(EVP_MD_CTX* ctx, std::string* digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return Error("sha256: cannot finish digest");
  digest->assign(reinterpret_cast<const char*>(md), n);
  return {};
}

}  // namespace

std::string sha256(std::string_view data) {
  Ctx ctx;
  std::string digest;
  if (newContext(&ctx) || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      finish(ctx.get(), &digest)) {
    return {};
  }
  return digest;
}

Error sha256File(const std::string& path, Deadline deadline, std::string* digest) {
  digest->clear();
  Ctx ctx;
  if (Error err = newContext(&ctx)) return err;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return systemError("open", path, errno);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<unsigned char[]>(kChunk);
  for (;;) {
    if (passed(deadline)) return Error(kDeadlineExceeded);
    ssize_t r = ::read(file.fd, buf.get(), kChunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (r == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(r)) != 1) {
      return Error("sha256: cannot update digest");
    }
  }
  return finish(ctx.get(), digest);
}

}  // namespace nextboot
