#include "nextboot/base/random_seed.h"

#include <sys/auxv.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace nextboot {
namespace {

// The finaliser of splitmix64: every bit of the input moves every bit of
// the output.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::atomic<uint64_t> calls{0};

// Fills `out` without waiting for the pool: GRND_INSECURE where the kernel
// knows it (5.6 on), else only once the pool is ready.
bool kernelBytes(uint64_t* out) {
  for (int flags : {GRND_INSECURE, GRND_NONBLOCK}) {
    ssize_t r;
    do {
      r = ::getrandom(out, sizeof *out, static_cast<unsigned>(flags));
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(sizeof *out)) return true;
    if (r < 0 && errno != EINVAL) return false;  // EAGAIN, or no getrandom at all
  }
  return false;
}

}  // namespace

uint64_t startSeed() noexcept {
  uint64_t a = 0, b = 0;
  if (const auto* bytes = reinterpret_cast<const unsigned char*>(::getauxval(AT_RANDOM))) {
    std::memcpy(&a, bytes, sizeof a);
    std::memcpy(&b, bytes + sizeof a, sizeof b);
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t local = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL +
                   static_cast<uint64_t>(ts.tv_nsec) + (static_cast<uint64_t>(::getpid()) << 40) +
                   calls.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
  // Two halves mixed apart and folded together: the kernel's bytes cannot
  // be told back from a seed.
  return mix(a ^ local) ^ mix(b + mix(local));
}

uint64_t quickSeed() noexcept {
  uint64_t n = 0;
  if (kernelBytes(&n)) return n;
  return startSeed();
}

}  // namespace nextboot
