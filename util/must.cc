#include "util/must.h"

#include <cstdlib>

#include "nextboot/base/log.h"

namespace util {

void (*exitFunction)(int) = std::exit;

void Must(const nextboot::Error& err, std::string_view message) {
  if (!err) return;
  std::string line(message);
  line.append(" (error: ").append(err.text()).append(")");
  nextboot::logLine(line);
  exitFunction(1);
}

}  // namespace util
