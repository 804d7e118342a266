#include "support/http_date.hpp"

#include <locale.h>

#include <algorithm>
#include <cstring>

namespace vedur {

void formatHttpDate(std::time_t t, char* out) {
  // The names of days and months are English whatever the process's locale says.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Years outside 0..9999 cannot be written in four digits; clamp rather than overflow the form.
  tm.tm_year = std::clamp(tm.tm_year, -1900, 9999 - 1900);
  // "%04Y" (a glibc form) keeps years before 1000 at four digits, as the form needs.
  char text[kHttpDateSize + 1];  // strftime ends what it writes with a NUL
  strftime_l(text, sizeof text, "%a, %d %b %04Y %H:%M:%S GMT", &tm, cLocale);
  std::memcpy(out, text, kHttpDateSize);
}

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[kHttpDateSize];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    formatHttpDate(now, cached);
    cachedSecond = now;
  }
  return {cached, kHttpDateSize};
}

}  // namespace vedur
