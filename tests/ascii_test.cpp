#include "support/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vedur {
namespace {

// Only ASCII letters fold. Bytes that differ from a letter's other case by the same bit (0x20)
// are not that letter: '@' and '`', '[' and '{', and the Latin-1 pairs such as 0xC9 and 0xE9.
TEST(AsciiTest, CaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"100-Continue", "100-continue", true},
      {"", "", true},
      {"chunked", "chunked ", false},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC9", "\xE9", false},
      {"\xC5\xBF", "s", false},  // the long s is the key matcher's business, not HTTP's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(AsciiTest, HexDigitsBothWays) {
  const std::string upper = "0123456789ABCDEF", lower = "0123456789abcdef";
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hexDigit(v, HexCase::kUpper), upper[v]);
    EXPECT_EQ(hexDigit(v + 0x30, HexCase::kLower), lower[v]) << "only the low four bits count";
    EXPECT_EQ(hexValue(upper[v]), static_cast<int>(v));
    EXPECT_EQ(hexValue(lower[v]), static_cast<int>(v));
  }
  for (char c : std::string("/:@G`gxX \xC1\xE1")) EXPECT_EQ(hexValue(c), -1) << c;
}

}  // namespace
}  // namespace vedur
