// Any text, as a server's Last-Modified header: the parser either refuses
// it or gives a time whose nanoseconds are below a second and which, written
// back in the fixed form ("Sun, 06 Nov 1994 08:49:37 GMT"), parses to the
// same whole seconds.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nextboot/download/internal/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::timespec> t = nextboot::download::parseHttpDate(text);
  if (!t) return 0;
  if (t->tv_nsec < 0 || t->tv_nsec >= 1000000000) std::abort();
  std::tm tm{};
  if (!gmtime_r(&t->tv_sec, &tm)) std::abort();
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string fixed =
      fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::optional<std::timespec> again = nextboot::download::parseHttpDate(fixed);
  if (!again || again->tv_sec != t->tv_sec || again->tv_nsec != 0) std::abort();
  return 0;
}
