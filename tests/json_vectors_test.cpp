// Runs the reader over a public collection of JSON parsing vectors. Names start with y_ (must be
// accepted), n_ (must be refused by a strict parser) or i_ (left to the implementation). Our
// reader differs from a plain strict parser by design, so every n_ file it accepts, and every
// i_ file, is listed below with the rule that decides it; the test checks that rule's mark on
// the outcome, not just accepted or refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/json_reader.hpp"

namespace vedur {
namespace {

enum class Rule {
  Strict,          // plain RFC 8259 grammar decides, as for any strict parser
  FirstValueStop,  // accepted: what breaks the document comes after its first complete value
  Replacement,     // accepted: invalid UTF-8 or a lone surrogate escape is read as U+FFFD
  BigNumber,       // accepted: the reader hands numbers on as written, whatever their size
  Depth,           // refused: objects and arrays nest deeper than the limit
};

struct Expectation {
  bool accepted;
  Rule rule;
  const char* why;
};

constexpr bool kAccepted = true;
constexpr bool kRefused = false;

// Every n_ file not listed is refused by the strict grammar; every i_ file must be listed.
const std::map<std::string, Expectation>& expectations() {
  static const std::map<std::string, Expectation> table = {
      // n_: accepted because reading ends with the first value.
      {"n_array_comma_after_close.json", {kAccepted, Rule::FirstValueStop, "[\"\"] then ,"}},
      {"n_array_extra_close.json", {kAccepted, Rule::FirstValueStop, "[\"x\"] then ]"}},
      {"n_multidigit_number_then_00.json", {kAccepted, Rule::FirstValueStop, "123 ends at NUL"}},
      {"n_object_trailing_comment.json", {kAccepted, Rule::FirstValueStop, "object then /**/"}},
      {"n_object_trailing_comment_open.json",
       {kAccepted, Rule::FirstValueStop, "object then /**//"}},
      {"n_object_trailing_comment_slash_open.json", {kAccepted, Rule::FirstValueStop, "then //"}},
      {"n_object_trailing_comment_slash_open_incomplete.json",
       {kAccepted, Rule::FirstValueStop, "object then /"}},
      {"n_object_with_trailing_garbage.json", {kAccepted, Rule::FirstValueStop, "object then #"}},
      {"n_string_with_trailing_garbage.json", {kAccepted, Rule::FirstValueStop, "\"\" then x"}},
      {"n_structure_array_trailing_garbage.json", {kAccepted, Rule::FirstValueStop, "[1] then x"}},
      {"n_structure_array_with_extra_array_close.json",
       {kAccepted, Rule::FirstValueStop, "[1] then ]"}},
      {"n_structure_close_unopened_array.json", {kAccepted, Rule::FirstValueStop, "1 then ]"}},
      {"n_structure_double_array.json", {kAccepted, Rule::FirstValueStop, "[] then []"}},
      {"n_structure_number_with_trailing_garbage.json",
       {kAccepted, Rule::FirstValueStop, "2 then @"}},
      {"n_structure_object_followed_by_closing_object.json",
       {kAccepted, Rule::FirstValueStop, "{} then }"}},
      {"n_structure_object_with_trailing_garbage.json",
       {kAccepted, Rule::FirstValueStop, "object then \"x\""}},
      {"n_structure_trailing_#.json", {kAccepted, Rule::FirstValueStop, "object then #{}"}},

      // n_: refused at the bracket that opens level 10001, before the input runs out.
      {"n_structure_100000_opening_arrays.json", {kRefused, Rule::Depth, "100000 ["}},
      {"n_structure_open_array_object.json", {kRefused, Rule::Depth, "[{\"\": repeated"}},

      // n_: U+FFFD replacement takes part, but the grammar still refuses them.
      {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json",
       {kRefused, Rule::Strict, "the key is fine as U+FFFD; the trailing comma is not"}},
      {"n_string_1_surrogate_then_escape.json",
       {kRefused, Rule::Strict, "\\\" keeps the string open to the end of input"}},
      {"n_string_1_surrogate_then_escape_u.json", {kRefused, Rule::Strict, "\\u without digits"}},
      {"n_string_1_surrogate_then_escape_u1.json", {kRefused, Rule::Strict, "\\u1 then quote"}},
      {"n_string_1_surrogate_then_escape_u1x.json", {kRefused, Rule::Strict, "\\u1x"}},
      {"n_string_incomplete_surrogate.json", {kRefused, Rule::Strict, "\\uDd then quote"}},
      {"n_string_incomplete_surrogate_escape_invalid.json", {kRefused, Rule::Strict, "\\x"}},

      // i_: numbers of any size or precision are passed on as text.
      {"i_number_double_huge_neg_exp.json", {kAccepted, Rule::BigNumber, "123.456e-789"}},
      {"i_number_huge_exp.json", {kAccepted, Rule::BigNumber, "exponent of 130 digits"}},
      {"i_number_neg_int_huge_exp.json", {kAccepted, Rule::BigNumber, "-1e+9999"}},
      {"i_number_pos_double_huge_exp.json", {kAccepted, Rule::BigNumber, "1.5e+9999"}},
      {"i_number_real_neg_overflow.json", {kAccepted, Rule::BigNumber, "-123123e100000"}},
      {"i_number_real_pos_overflow.json", {kAccepted, Rule::BigNumber, "123123e100000"}},
      {"i_number_real_underflow.json", {kAccepted, Rule::BigNumber, "123e-10000000"}},
      {"i_number_too_big_neg_int.json", {kAccepted, Rule::BigNumber, "30 digits"}},
      {"i_number_too_big_pos_int.json", {kAccepted, Rule::BigNumber, "1e20 as digits"}},
      {"i_number_very_big_negative_int.json", {kAccepted, Rule::BigNumber, "47 digits"}},

      // i_: lone surrogate escapes.
      {"i_object_key_lone_2nd_surrogate.json", {kAccepted, Rule::Replacement, "key \\uDFAA"}},
      {"i_string_1st_surrogate_but_2nd_missing.json", {kAccepted, Rule::Replacement, "\\uDADA"}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       {kAccepted, Rule::Replacement, "\\uD888 then \\u1234 read on its own"}},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       {kAccepted, Rule::Replacement, "\\uD800 then \\n"}},
      {"i_string_incomplete_surrogate_pair.json", {kAccepted, Rule::Replacement, "\\uDd1e then a"}},
      {"i_string_incomplete_surrogates_escape_valid.json",
       {kAccepted, Rule::Replacement, "two \\uD800 then \\n"}},
      {"i_string_invalid_lonely_surrogate.json", {kAccepted, Rule::Replacement, "\\ud800"}},
      {"i_string_invalid_surrogate.json", {kAccepted, Rule::Replacement, "\\ud800 then abc"}},
      {"i_string_inverted_surrogates_U+1D11E.json",
       {kAccepted, Rule::Replacement, "low half before high half"}},
      {"i_string_lone_second_surrogate.json", {kAccepted, Rule::Replacement, "\\uDFAA"}},

      // i_: bytes that are not well-formed UTF-8 inside strings.
      {"i_string_UTF-8_invalid_sequence.json", {kAccepted, Rule::Replacement, "bad 3-byte seq"}},
      {"i_string_UTF8_surrogate_U+D800.json", {kAccepted, Rule::Replacement, "ED A0 80"}},
      {"i_string_invalid_utf-8.json", {kAccepted, Rule::Replacement, "FF"}},
      {"i_string_iso_latin_1.json", {kAccepted, Rule::Replacement, "E9 alone"}},
      {"i_string_lone_utf8_continuation_byte.json", {kAccepted, Rule::Replacement, "81"}},
      {"i_string_not_in_unicode_range.json", {kAccepted, Rule::Replacement, "F4 BF BF BF"}},
      {"i_string_overlong_sequence_2_bytes.json", {kAccepted, Rule::Replacement, "C0 AF"}},
      {"i_string_overlong_sequence_6_bytes.json", {kAccepted, Rule::Replacement, "FC ..."}},
      {"i_string_overlong_sequence_6_bytes_null.json", {kAccepted, Rule::Replacement, "FC 80.."}},
      {"i_string_truncated-utf-8.json", {kAccepted, Rule::Replacement, "E0 FF"}},

      // i_: not UTF-8 JSON text at all; replacement applies inside strings only.
      {"i_string_UTF-16LE_with_BOM.json", {kRefused, Rule::Strict, "FF FE is not whitespace"}},
      {"i_string_utf16BE_no_BOM.json", {kRefused, Rule::Strict, "starts with a NUL byte"}},
      {"i_string_utf16LE_no_BOM.json", {kRefused, Rule::Strict, "NUL after ["}},
      {"i_structure_UTF-8_BOM_empty_object.json",
       {kRefused, Rule::Strict, "BOM is not whitespace"}},

      // i_: well within the nesting limit.
      {"i_structure_500_nested_arrays.json", {kAccepted, Rule::Strict, "500 levels"}},
  };
  return table;
}

// Notes what the checks below need to see: decoded text, numbers, and the depth reached.
class Observer final : public JsonHandler {
 public:
  size_t depth = 0;
  bool sawReplacement = false;
  std::vector<std::string> numbers;

  void onObjectBegin() override { ++depth; }
  void onObjectEnd() override { --depth; }
  void onArrayBegin() override { ++depth; }
  void onArrayEnd() override { --depth; }
  void onKeyPart(std::string_view k) override { part_ += k; }
  void onKey(std::string_view k) override { text(k); }
  void onStringPart(std::string_view s) override { part_ += s; }
  void onString(std::string_view s) override { text(s); }
  void onNumberPart(std::string_view n) override { part_ += n; }
  void onNumber(std::string_view n) override {
    numbers.push_back(part_ + std::string(n));
    part_.clear();
  }
  void onBool(bool) override {}
  void onNull() override {}

 private:
  void text(std::string_view last) {
    part_ += last;
    if (part_.find("\xEF\xBF\xBD") != std::string::npos) sawReplacement = true;
    part_.clear();
  }

  std::string part_;  // text arriving in parts, joined
};

struct Run {
  JsonStatus status;
  size_t offset;
  Observer seen;
};

Run readDoc(std::string_view doc, size_t piece) {
  Run run{JsonStatus::NeedMore, 0, {}};
  JsonReader reader(run.seen);
  for (size_t at = 0; at < doc.size() && run.status == JsonStatus::NeedMore; at += piece) {
    JsonFeedResult r = reader.feed(doc.substr(at, piece));
    run.offset += r.consumed;
    run.status = r.status;
  }
  if (run.status == JsonStatus::NeedMore) run.status = reader.finish();
  return run;
}

bool onlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check(const std::string& name, const std::string& doc, const Expectation& want) {
  const Run run = readDoc(doc, doc.size() + 1);
  const Run bytewise = readDoc(doc, 1);
  EXPECT_EQ(bytewise.status, run.status) << name;
  EXPECT_EQ(bytewise.offset, run.offset) << name;

  const std::string_view rest = std::string_view(doc).substr(std::min(run.offset, doc.size()));
  SCOPED_TRACE(name + " (" + want.why + ")");
  if (!want.accepted) {
    ASSERT_EQ(run.status, JsonStatus::Error);
    const bool atDepthLimit =
        run.seen.depth == JsonReader::kMaxDepth && (rest.starts_with('[') || rest.starts_with('{'));
    EXPECT_EQ(atDepthLimit, want.rule == Rule::Depth);
    if (want.rule == Rule::Depth) {
      EXPECT_LT(run.offset, doc.size());
    }
    return;
  }
  ASSERT_EQ(run.status, JsonStatus::Done);
  switch (want.rule) {
    case Rule::FirstValueStop:
      EXPECT_FALSE(onlyWhitespace(rest)) << "nothing follows the value";
      break;
    case Rule::Replacement:
      EXPECT_TRUE(onlyWhitespace(rest));
      EXPECT_TRUE(run.seen.sawReplacement);
      break;
    case Rule::BigNumber: {
      EXPECT_TRUE(onlyWhitespace(rest));
      ASSERT_EQ(run.seen.numbers.size(), 1u);
      std::string_view written = doc;
      written = written.substr(1, written.find(']') - 1);  // every such file is [number]
      EXPECT_EQ(run.seen.numbers[0], written);
      break;
    }
    case Rule::Strict:
      EXPECT_TRUE(onlyWhitespace(rest));
      break;
    case Rule::Depth:
      ADD_FAILURE() << "depth only refuses";
  }
}

TEST(JsonVectorsTest, EveryFileReadsAsExpected) {
  const std::filesystem::path dir =
      std::filesystem::path(VEDUR_SOURCE_DIR) / "tests/data/json-parsing";
  size_t files = 0;
  std::map<std::string, Expectation> unused = expectations();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    ++files;
    const std::string doc = slurp(entry.path());
    if (auto it = expectations().find(name); it != expectations().end()) {
      check(name, doc, it->second);
      unused.erase(name);
    } else if (name.starts_with("y_")) {
      check(name, doc, {kAccepted, Rule::Strict, "valid JSON"});
    } else if (name.starts_with("n_")) {
      check(name, doc, {kRefused, Rule::Strict, "not JSON before the first value ends"});
    } else {
      ADD_FAILURE() << name << " has no expectation";
    }
  }
  EXPECT_EQ(files, 318u);
  for (const auto& [name, e] : unused) ADD_FAILURE() << "no such vector: " << name;
}

}  // namespace
}  // namespace vedur
