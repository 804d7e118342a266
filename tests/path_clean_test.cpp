/*
 * Runs the path cleaner over a table of inputs and exact outputs, holds the quick check to the
 * same answers, then pins which bytes the escaper keeps and which it writes as percent escapes.
 */
#include "support/path_clean.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vedur {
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
    // Each expected output must itself pass as clean, so cleaning a second time has nothing left
    // to change.
    EXPECT_TRUE(isCleanPath(c.out)) << '"' << c.out << '"';
  }
}

TEST(PathCleanTest, LocationEscaping) {
  std::string out;
  appendEscapedPath(out, "/AZaz09-_.~$&+,/:;=@");
  EXPECT_EQ(out, "/AZaz09-_.~$&+,/:;=@");
  out.clear();
  // The length 20 is given because the last byte is a NUL, which a plain C string would lose.
  appendEscapedPath(out, std::string("/a b?#%\"<>!*'()[]\x7f\xff\0", 20));
  EXPECT_EQ(out, "/a%20b%3F%23%25%22%3C%3E%21*%27%28%29%5B%5D%7F%FF%00");
}

}  // namespace
}  // namespace vedur
