/*
 * Reads a date from left to right through one cursor that eats the text as it matches, then checks
 * the ranges and turns the calendar date into seconds since the epoch. A mismatch clears the
 * cursor's `ok` for good, and the later steps then consume nothing, so most steps go unchecked
 * until one test near the end. The name lookups index three characters unchecked, so `ok` is
 * tested before each.
 */
#include "nextboot/download/internal/http_date.h"

#include <cstdint>

namespace nextboot::download {
namespace {

// Gives 1 to 12, or 0 for no match. Setting bit 0x20 lowers an ASCII capital, so "NOV" matches
// "nov".
int fromMonthName(std::string_view s) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && (s[k] | 0x20) == kMonths[i][k];
    if (same) return i + 1;
  }
  return 0;
}

bool isDayName(std::string_view s) {
  static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (const char* d : kDays) {
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && (s[k] | 0x20) == d[k];
    if (same) return true;
  }
  return false;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first: -1 gives era -1 and year
  // 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over the date text.
struct DateCursor {
  std::string_view s;
  bool ok = true;

  bool digit(size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  void literal(std::string_view lit) {
    for (size_t i = 0; ok && i < lit.size();) {
      if (lit[i] == ' ') {
        // At the end of the text this passes; whatever is expected next then fails.
        if (!s.empty() && s[0] != ' ') ok = false;
        while (i < lit.size() && lit[i] == ' ') ++i;
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        continue;
      }
      if (s.empty() || s[0] != lit[i]) ok = false;
      if (ok) s.remove_prefix(1);
      ++i;
    }
  }
  int number(bool twoDigits) {
    if (!ok || !digit(0)) return ok = false, 0;
    if (!digit(1)) {
      if (twoDigits) return ok = false, 0;
      int v = s[0] - '0';
      s.remove_prefix(1);
      return v;
    }
    int v = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return v;
  }
  std::string_view take(size_t n) {
    if (!ok || s.size() < n) return ok = false, std::string_view();
    std::string_view v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  }
};

}  // namespace

std::optional<std::timespec> parseHttpDate(std::string_view text) {
  DateCursor c{text};
  std::string_view day = c.take(3);
  if (!c.ok || !isDayName(day)) return std::nullopt;
  c.literal(", ");
  int mday = c.number(true);
  c.literal(" ");
  std::string_view mon = c.take(3);
  int month = c.ok ? fromMonthName(mon) : 0;
  if (month == 0) return std::nullopt;
  c.literal(" ");
  std::string_view yearText = c.take(4);
  int64_t year = 0;
  // After a failed take this text is empty and the year stays 0; the cleared `ok` refuses the date
  // below.
  for (char ch : yearText) {
    if (ch < '0' || ch > '9') return std::nullopt;
    year = year * 10 + (ch - '0');
  }
  c.literal(" ");
  int hour = c.number(false);
  c.literal(":");
  int minute = c.number(true);
  c.literal(":");
  int second = c.number(true);
  long nanos = 0;
  if (c.ok && c.s.size() >= 2 && (c.s[0] == '.' || c.s[0] == ',') && c.digit(1)) {
    size_t n = 1;
    long scale = 100000000;
    for (; c.digit(n); ++n) {
      // For ".25": 2 * 100000000 + 5 * 10000000 = 250000000. Digits past the ninth are consumed
      // but not counted.
      if (n <= 9) nanos += (c.s[n] - '0') * scale;
      scale /= 10;
    }
    c.s.remove_prefix(n);
  }
  c.literal(" GMT");
  if (!c.ok || !c.s.empty()) return std::nullopt;
  // A leap second, 60, is refused too.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (mday < 1 || static_cast<unsigned>(mday) > daysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(mday)) * 86400 +
      hour * 3600 + minute * 60 + second;
  std::timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = nanos;
  return ts;
}

}  // namespace nextboot::download
