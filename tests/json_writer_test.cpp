/*
 * Pins the exact bytes that the JSON string escaper and the rewards array writer append to a
 * caller's buffer. The string cases compare input bytes with the quoted literal expected for them;
 * the rewards cases compare whole documents, so field order, spacing and the final newline count
 * too.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/server/rewards_json.hpp"

namespace vedur {
namespace {

using namespace std::string_literals;

std::string written(std::string_view s) {
  // These 7 bytes are what substr(7) drops below; if they were overwritten, the comparison would
  // fail or substr would throw on a shorter result.
  std::string out = "prefix:";  // appends, never replaces
  appendJsonString(out, s);
  return out.substr(7);
}

TEST(JsonWriterTest, StringEscaping) {
  // The s suffix keeps bytes after a NUL, and joining literals with + stops a hex escape from
  // swallowing a following hex digit such as b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/\x7F '", "\"/\x7F '\""},
      // Valid UTF-8 goes out as it is, except the two JavaScript line ends.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xE2\x80\xA8"s + "b\xE2\x80\xA9"s + "c", R"("a\u2028b\u2029c")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // their neighbours
      // Each byte outside well-formed UTF-8 becomes one \ufffd.
      {"\x80", R"("\ufffd")"},
      {"a\xFF"s + "b", R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82<", R"("\ufffd\ufffd\u003c")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x80\xE2\x80\xA8", R"("\ufffd\ufffd\u2028")"},
      {"\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(written(in), want) << testing::PrintToString(in);
}

TEST(JsonWriterTest, RewardsArray) {
  std::string out;
  api::appendRewardsJson(out, {{"A", 184, 1}});
  EXPECT_EQ(out, "[{\"Address\":\"A\",\"Amount\":184,\"Epoch\":1}]\n");

  // Both 64-bit extremes must keep every digit, which a detour through double or the wrong
  // signedness would lose.
  out.clear();
  api::appendRewardsJson(out, {{"x<y", UINT64_MAX, INT64_MIN}, {"", 0, 0}, {"b", 7, -1}});
  EXPECT_EQ(out,
            "[{\"Address\":\"x\\u003cy\",\"Amount\":18446744073709551615,\"Epoch\":"
            "-9223372036854775808},{\"Address\":\"\",\"Amount\":0,\"Epoch\":0},"
            "{\"Address\":\"b\",\"Amount\":7,\"Epoch\":-1}]\n");

  // No rewards still gives a complete document, [] and a newline, after the text already there.
  out = "kept";
  api::appendRewardsJson(out, {});
  EXPECT_EQ(out, "kept[]\n");
}

}  // namespace
}  // namespace vedur
