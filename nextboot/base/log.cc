#include "nextboot/base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nextboot {

void logLine(std::string_view message) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to complain to
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace nextboot
