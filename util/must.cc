/*
 * Joins message and error text into one line, logs it, then requests exit.
 */
#include "util/must.h"

namespace util {

void fail(FatalOutput& out, std::string_view message, std::string_view errorText) {
  std::string line(message);
  line.append(" (error: ").append(errorText).append(")");
  out.logMessage(line);
  out.exitProcess(1);
}

}  // namespace util
