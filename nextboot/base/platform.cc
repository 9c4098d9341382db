#include "nextboot/base/platform.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "util/fd.h"

namespace nextboot {

void Completion::fire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Completion::fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

bool Completion::waitUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, until, [this] { return fired_; });
}

void Platform::sleep(Clock::duration d) { std::this_thread::sleep_for(d); }

void Platform::writeLog(std::string_view line) {
  (void)util::writeAll(STDERR_FILENO, line);  // nowhere left to complain to
}

void Platform::writeOutput(std::string_view text) {
  (void)util::writeAll(STDOUT_FILENO, text);  // a closed output is no error of the run
}

void Platform::exitProcess(int status) { std::exit(status); }

void Platform::logMessage(std::string_view message) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  writeLog(line);
}

namespace {

class HostPlatform final : public Platform {
 public:
  void reboot() override { std::abort(); }
};

}  // namespace

Platform& hostPlatform() {
  static HostPlatform host;
  return host;
}

}  // namespace nextboot
