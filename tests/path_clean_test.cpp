#include "support/path_clean.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/http_date.hpp"

namespace vedur::api {
namespace {

TEST(PathCleanTest, CanonicalForms) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"*", "/*"},
      {"stake", "/stake"},
      {"/stake", "/stake"},
      {"/stake/", "/stake/"},
      {"//stake", "/stake"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/./b/./", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../claim-rewards", "/claim-rewards"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/../", "/"},
      {"/./", "/"},
      {"//", "/"},
      {"a/../../", "/"},
      {"/...", "/..."},
      {"/..a/.b", "/..a/.b"},
      {"/a/b/../../../c/", "/c/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.out) << '"' << c.in << '"';
    // The quick check agrees with the cleaner: a path is clean exactly when cleaning keeps it.
    EXPECT_EQ(isCleanPath(c.in), cleanPath(c.in) == c.in) << '"' << c.in << '"';
    EXPECT_TRUE(isCleanPath(c.out)) << '"' << c.out << '"';
  }
}

TEST(PathCleanTest, LocationEscaping) {
  std::string out;
  appendEscapedPath(out, "/AZaz09-_.~$&+,/:;=@");
  EXPECT_EQ(out, "/AZaz09-_.~$&+,/:;=@");
  out.clear();
  appendEscapedPath(out, std::string("/a b?#%\"<>!*'()[]\x7f\xff\0", 20));
  EXPECT_EQ(out, "/a%20b%3F%23%25%22%3C%3E%21*%27%28%29%5B%5D%7F%FF%00");
}

TEST(HttpDateTest, FixedLengthGmtForm) {
  struct Case {
    std::time_t t;
    std::string text;
  };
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
  EXPECT_TRUE(now == std::string(a, kHttpDateSize) || now == std::string(b, kHttpDateSize)) << now;
}

}  // namespace
}  // namespace vedur::api
