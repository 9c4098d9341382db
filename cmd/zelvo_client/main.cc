#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cmd/zelvo_client/supervisor.h"
#include "nextboot/base/log.h"
#ifdef ZELVO_TEST_LIMITS
#include "cmd/zelvo_client/test_limits.h"
#endif

int main(int argc, char** argv) {
  // Standard output may be a pipe whose reader has gone: a failed write is
  // then an error to live with, not the end of the client before its
  // report. Commands start with SIGPIPE at its default again.
  std::signal(SIGPIPE, SIG_IGN);
  // A boot client must get to its report and its decision: nothing thrown
  // (out of memory, say) may end it silently.
  try {
    zelvo::Seams seams;
#ifdef ZELVO_TEST_LIMITS
    if (const char* spec = std::getenv("ZELVO_TEST_LIMITS")) {
      if (!zelvo::applyTestLimits(spec, &seams)) {
        nextboot::logLine(std::string("bad ZELVO_TEST_LIMITS: ") + spec);
        return 2;
      }
    }
#endif
    return zelvo::clientMain(std::vector<std::string>(argv, argv + argc), seams);
  } catch (const std::exception& e) {
    nextboot::logLine(std::string("fatal: ") + e.what());
  } catch (...) {
    nextboot::logLine("fatal: unknown exception");
  }
  return 1;
}
