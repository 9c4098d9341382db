#include "nextboot/http/internal/multi_pool.h"

#include <mutex>
#include <vector>

namespace nextboot::http {
namespace {

// A few are enough: exchanges run one after the other.
constexpr size_t kKept = 4;

struct Pool {
  std::mutex mu;
  std::vector<CURLM*> free;
};

// Never destroyed, like the share: what it holds goes with the process.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

CURLM* takeMulti() {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.free.empty()) {
      CURLM* m = p.free.back();
      p.free.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void giveMulti(CURLM* m) {
  if (m == nullptr) return;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.free.size() < kKept) {
      p.free.push_back(m);
      return;
    }
  }
  curl_multi_cleanup(m);
}

void closeKeptMultis() {
  Pool& p = pool();
  std::vector<CURLM*> kept;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    kept.swap(p.free);
  }
  for (CURLM* m : kept) curl_multi_cleanup(m);
}

}  // namespace nextboot::http
