#pragma once

#include <string>

namespace nextboot {

// Appends `m` in the default text form of a map, map[k1:v1 k2:v2], in the
// map's order, each value written by `value(out, v)`.
template <typename M, typename F>
void appendMapText(std::string& out, const M& m, F value) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    value(out, v);
  }
  out += ']';
}

}  // namespace nextboot
