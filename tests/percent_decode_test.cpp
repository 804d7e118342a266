/*
 * Decodes each string of a table twice, once keeping '+' and once turning it into a space, and
 * expects a malformed escape to be refused both ways.
 */
#include "support/percent_decode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vedur {
namespace {

TEST(PercentDecodeTest, EscapesAndThePlusSign) {
  struct Case {
    std::string in;
    bool ok;
    std::string literal;  // decoded with '+' kept
    std::string space;    // decoded with '+' as a space
  };
  const Case cases[] = {
      {"/plain", true, "/plain", "/plain"},
      {"/a%20b", true, "/a b", "/a b"},
      {"/%2F%2f", true, "///", "///"},
      {"/%7e%7E", true, "/~~", "/~~"},
      {"a+b", true, "a+b", "a b"},
      {"+%2B+", true, "+++", " + "},  // an escaped plus is always a plus
      {"%00", true, std::string("\0", 1), std::string("\0", 1)},
      {"%FF", true, "\xff", "\xff"},
      {"", true, "", ""},
      {"%", false, "", ""},
      {"a%4", false, "", ""},
      {"%4g", false, "", ""},
      {"%%41", false, "", ""},
      {"+%", false, "", ""},
  };
  for (const Case& c : cases) {
    // Starting from old text shows that success replaces the output instead of appending; the
    // empty input must clear it too.
    std::string out = "stale";
    EXPECT_EQ(percentDecode(c.in, out, PlusSign::Literal), c.ok) << c.in;
    // What a refusal leaves in the output is not pinned, so the failing rows' empty strings are
    // never compared.
    if (c.ok) {
      EXPECT_EQ(out, c.literal) << c.in;
    }
    out = "stale";
    EXPECT_EQ(percentDecode(c.in, out, PlusSign::Space), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.space) << c.in;
    }
  }
}

}  // namespace
}  // namespace vedur
