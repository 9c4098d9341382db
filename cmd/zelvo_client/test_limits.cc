/*
 * Reads a comma-separated list of name=milliseconds items and stores each duration in the limit
 * its name selects.
 */
#include "cmd/zelvo_client/test_limits.h"

#include <charconv>
#include <chrono>

namespace zelvo {

// Items take effect one at a time, so those before an unreadable one stay set when it returns
// false. Empty text changes nothing and succeeds.
bool applyTestLimits(std::string_view spec, Seams* seams) {
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The number must fill the whole value: "100ms", an empty value and a negative number are
    // refused.
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return false;
    auto d = std::chrono::milliseconds(ms);
    if (name == "exchange") {
      nextboot::limits().serverExchange = d;
    } else if (name == "download") {
      nextboot::limits().fileDownload = d;
    } else if (name == "command") {
      nextboot::limits().command = d;
    } else if (name == "pause") {
      seams->retryPause = d;
    } else if (name == "window") {
      seams->retryWindow = d;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace zelvo
