#include "nextboot/download/sha256.h"
#include "util/fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nextboot {
namespace {

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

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

// Reads and hashes on the calling thread, one block after the other.
Error readSerial(EVP_MD_CTX* ctx, int fd, const std::string& path, Deadline deadline,
                 std::string* digest) {
  auto buf = std::make_unique<unsigned char[]>(kChunk);
  for (;;) {
    if (passed(deadline)) return Error(kDeadlineExceeded);
    ssize_t r = ::read(fd, buf.get(), kChunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (r == 0) break;
    if (EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(r)) != 1) {
      return Error("sha256: cannot update digest");
    }
  }
  return finish(ctx, digest);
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
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return systemError("open", path, errno);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The reads run on a thread of their own, a few blocks ahead of the
  // digest, so that reading and hashing overlap.
  constexpr size_t kBlocks = 8;
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
  };
  std::vector<Block> blocks(kBlocks);
  for (Block& b : blocks) b.data = std::make_unique<unsigned char[]>(kChunk);
  std::mutex mu;
  std::condition_variable cv;
  size_t readCount = 0, hashCount = 0;
  bool readDone = false, stop = false;
  Error readErr;

  auto reader = [&]() noexcept {
    Error err;
    for (;;) {
      Block* block;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return readCount - hashCount < kBlocks || stop; });
        if (stop) break;
        block = &blocks[readCount % kBlocks];
      }
      if (passed(deadline)) {
        err = Error(kDeadlineExceeded);
        break;
      }
      ssize_t r = ::read(file.get(), block->data.get(), kChunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = systemError("read", path, errno);
        break;
      }
      if (r == 0) break;
      block->size = static_cast<size_t>(r);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++readCount;
      }
      cv.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      readErr = std::move(err);
      readDone = true;
    }
    cv.notify_all();
  };
  std::thread thread;
  try {
    thread = std::thread(reader);
  } catch (...) {
    // No thread to be had: read and hash here, one block after the other.
    return readSerial(ctx.get(), file.get(), path, deadline, digest);
  }
  struct Joiner {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    std::thread& t;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      cv.notify_all();
      t.join();
    }
  } joiner{mu, cv, stop, thread};

  for (;;) {
    Block* block;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return readCount > hashCount || readDone; });
      if (readCount == hashCount) {
        if (readErr) return readErr;
        break;
      }
      block = &blocks[hashCount % kBlocks];
    }
    if (EVP_DigestUpdate(ctx.get(), block->data.get(), block->size) != 1) {
      return Error("sha256: cannot update digest");
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ++hashCount;
    }
    cv.notify_all();
  }
  return finish(ctx.get(), digest);
}

}  // namespace nextboot
