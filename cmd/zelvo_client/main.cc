#include "cmd/zelvo_client/reboot.h"
#include "cmd/zelvo_client/supervisor.h"
#include "nextboot/base/platform.h"

namespace {

// The running client's platform: the host's clock and standard error, the
// standard limits, and the one reboot in the code that reaches the machine.
class MachinePlatform final : public nextboot::Platform {
 public:
  void reboot() override {
    zelvo_client::forceReboot(*this, {"/proc/sys/kernel/sysrq", "/proc/sysrq-trigger"});
  }
};

}  // namespace

int main(int argc, char** argv) {
  MachinePlatform platform;
  return zelvo_client::runClient(argc, argv, platform);
}
