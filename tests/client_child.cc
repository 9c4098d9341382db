#include "tests/client_child.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cmd/zelvo_client/reboot.h"
#include "cmd/zelvo_client/supervisor.h"
#include "nextboot/base/platform.h"
#include "tests/testutil.h"

namespace testutil {
namespace {

constexpr const char* kChildFlag = "--zelvo-client-child";

// The host's clock and log with the test's limits; the reboot goes to two
// files of the test's choosing.
class ChildPlatform final : public nextboot::Platform {
 public:
  ChildPlatform(nextboot::Limits limits, std::string sysrqDir)
      : Platform(limits), sysrqDir_(std::move(sysrqDir)) {}
  void reboot() override {
    zelvo_client::forceReboot(*this, {sysrqDir_ + "/sysrq", sysrqDir_ + "/sysrq-trigger"});
  }

 private:
  std::string sysrqDir_;
};

// An empty text is valid and changes nothing. When a later item is bad, earlier ones have already
// been stored, so `*limits` is of use only after true.
bool parseLimits(std::string_view spec, nextboot::Limits* limits) {
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The number must fill the whole value: for "10s" parsing stops at the s and the item is
    // refused, as are an empty value and a negative one.
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return false;
    auto d = std::chrono::milliseconds(ms);
    if (name == "exchange") {
      limits->serverExchange = d;
    } else if (name == "download") {
      limits->fileDownload = d;
    } else if (name == "command") {
      limits->command = d;
    } else if (name == "pause") {
      limits->retryPause = d;
    } else if (name == "window") {
      limits->retryWindow = d;
    } else if (name == "progress") {
      limits->progressPeriod = d;
    } else {
      return false;
    }
  }
  return true;
}

std::string selfPath() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<std::string> clientChildCommand(const std::string& limits,
                                            const std::string& sysrqDir) {
  std::vector<std::string> command = {selfPath(), kChildFlag, limits, sysrqDir};
  if (!emulator().empty()) command.insert(command.begin(), emulator());
  return command;
}

int runClientChildIfAsked(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], kChildFlag) != 0) return -1;
  nextboot::Limits limits;
  if (!parseLimits(argv[2], &limits)) {
    std::fprintf(stderr, "bad limits: %s\n", argv[2]);
    return 2;
  }
  ChildPlatform platform(limits, argv[3]);
  // The client sees the test binary's name and its own arguments.
  argv[3] = argv[0];
  return zelvo_client::runClient(argc - 3, argv + 3, platform);
}

}  // namespace testutil
