/*
 * Checks date text against known timestamps, then checks the current-time call against the same
 * formatter run on clock readings taken just before and after it.
 */
#include "support/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace vedur {
namespace {

TEST(HttpDateTest, FixedLengthGmtForm) {
  struct Case {
    std::time_t t;
    std::string text;
  };
  // 2000 is a leap year because 400 divides it; after the last entry the year would need a fifth
  // digit.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1797319800, "Tue, 15 Dec 2026 07:30:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    char out[kHttpDateSize];
    formatHttpDate(c.t, out);
    // The explicit length means no terminating NUL is needed.
    EXPECT_EQ(std::string(out, kHttpDateSize), c.text);
  }
}

TEST(HttpDateTest, CurrentDateFollowsTheClock) {
  std::time_t before = std::time(nullptr);
  std::string now(currentHttpDate());
  std::time_t after = std::time(nullptr);
  char a[kHttpDateSize], b[kHttpDateSize];
  formatHttpDate(before, a);
  formatHttpDate(after, b);
  // The second may tick over between the readings, so either one may match.
  EXPECT_TRUE(now == std::string(a, kHttpDateSize) || now == std::string(b, kHttpDateSize)) << now;
}

}  // namespace
}  // namespace vedur
