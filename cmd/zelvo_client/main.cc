#include <exception>
#include <string>
#include <vector>

#include "cmd/zelvo_client/supervisor.h"
#include "nextboot/log.h"

int main(int argc, char** argv) {
  // A boot client must get to its report and its decision: nothing thrown
  // (out of memory, say) may end it silently.
  try {
    return zelvo::clientMain(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    nextboot::logLine(std::string("fatal: ") + e.what());
  } catch (...) {
    nextboot::logLine("fatal: unknown exception");
  }
  return 1;
}
