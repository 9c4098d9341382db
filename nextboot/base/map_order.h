#pragma once

#include <iterator>
#include <random>
#include <vector>

#include "nextboot/base/random_seed.h"

namespace nextboot {

// The entries of `m` in an order that differs from run to run (the map's
// own order, started at a random entry and wrapped around), for the places
// where the client goes through a map: nothing may come to rely on an order.
// The generator is seeded without waiting for the kernel's entropy pool.
template <typename M>
std::vector<typename M::iterator> randomOrder(M& m) {
  std::vector<typename M::iterator> order;
  if (m.empty()) return order;
  order.reserve(m.size());
  static thread_local std::minstd_rand rng(static_cast<uint32_t>(quickSeed()));
  auto start = std::next(m.begin(), static_cast<long>(rng() % m.size()));
  for (auto it = start; it != m.end(); ++it) order.push_back(it);
  for (auto it = m.begin(); it != start; ++it) order.push_back(it);
  return order;
}

}  // namespace nextboot
