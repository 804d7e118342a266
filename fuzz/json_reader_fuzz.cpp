// Differential fuzzing of the JSON reader against Boost.JSON's basic_parser, a well-tested
// strict parser, plus checks that the reader's result does not depend on how the input is cut
// into pieces and that whatever the writer produces reads back as the text it was given.
//
// Boost.JSON is built header-only in this one file and used by the fuzzers alone; the node
// itself does not depend on it.

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "utf8_check.hpp"

namespace {

using vedur::JsonFeedResult;
using vedur::JsonReader;
using vedur::JsonStatus;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Both parsers' events, written the same way so the traces can be compared directly. Text that
// arrives in parts is joined first, so where the parts fall does not show.
class Trace final : public vedur::JsonHandler {
 public:
  std::string text;
  std::string part;
  void onObjectBegin() override { text += "{\n"; }
  void onObjectEnd() override { text += "}\n"; }
  void onArrayBegin() override { text += "[\n"; }
  void onArrayEnd() override { text += "]\n"; }
  void onKeyPart(std::string_view k) override { takePart(k); }
  void onKey(std::string_view k) override { finish('k', k); }
  void onStringPart(std::string_view s) override { takePart(s); }
  void onString(std::string_view s) override { finish('s', s); }
  void onNumberPart(std::string_view n) override { takePart(n); }
  void onNumber(std::string_view n) override { finish('n', n); }
  void onBool(bool b) override { text += b ? "t\n" : "f\n"; }
  void onNull() override { text += "null\n"; }
  void takePart(std::string_view s) {
    check(!s.empty(), "empty part");
    part.append(s);
  }
  void finish(char tag, std::string_view last) {
    part.append(last);
    add(tag, part);
    part.clear();
  }
  void add(char tag, std::string_view s) {
    text += tag;
    text.append(std::to_string(s.size())).append(":").append(s).append("\n");
  }
};

struct BoostTrace {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Trace trace;
  std::string part;  // a string, key or number arriving in pieces

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return trace.onArrayBegin(), true; }
  bool on_array_end(std::size_t, ec_t&) { return trace.onArrayEnd(), true; }
  bool on_object_begin(ec_t&) { return trace.onObjectBegin(), true; }
  bool on_object_end(std::size_t, ec_t&) { return trace.onObjectEnd(), true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_string(sv s, std::size_t, ec_t&) { return finish('s', s), true; }
  bool on_key_part(sv s, std::size_t, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_key(sv s, std::size_t, ec_t&) { return finish('k', s), true; }
  bool on_number_part(sv s, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t, sv s, ec_t&) { return finish('n', s), true; }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return finish('n', s), true; }
  bool on_double(double, sv s, ec_t&) { return finish('n', s), true; }
  bool on_bool(bool b, ec_t&) { return trace.onBool(b), true; }
  bool on_null(ec_t&) { return trace.onNull(), true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  void finish(char tag, sv s) {
    part.append(s.data(), s.size());
    trace.add(tag, part);
    part.clear();
  }
};

struct Outcome {
  JsonStatus status = JsonStatus::NeedMore;
  size_t consumed = 0;
  std::string trace;
  bool operator==(const Outcome&) const = default;
};

Outcome readWhole(std::string_view in) {
  Trace t;
  JsonReader reader(t);
  JsonFeedResult r = reader.feed(in);
  Outcome o{r.status, r.consumed, {}};
  if (o.status == JsonStatus::NeedMore) o.status = reader.finish();
  o.trace = std::move(t.text);
  return o;
}

// Cuts the input at points drawn from a generator seeded by the input, so a crash replays.
Outcome readInPieces(std::string_view in) {
  std::minstd_rand rng(static_cast<uint32_t>(std::hash<std::string_view>{}(in)));
  Trace t;
  JsonReader reader(t);
  Outcome o;
  size_t at = 0;
  while (at < in.size() && o.status == JsonStatus::NeedMore) {
    const size_t n = std::min<size_t>(in.size() - at, 1 + rng() % (rng() % 2 ? 3 : 64));
    JsonFeedResult r = reader.feed(in.substr(at, n));
    check(r.consumed <= n, "consumed more than the piece");
    check(r.status != JsonStatus::NeedMore || r.consumed == n, "NeedMore left bytes");
    o.consumed += r.consumed;
    o.status = r.status;
    at += n;
  }
  if (o.status == JsonStatus::NeedMore) o.status = reader.finish();
  o.trace = std::move(t.text);
  return o;
}

struct BoostOutcome {
  bool accepted;
  size_t consumed;
  boost::json::error_code ec;
  std::string trace;
};

BoostOutcome boostRead(std::string_view in, bool allowInvalidUtf8) {
  boost::json::parse_options opt;
  opt.max_depth = JsonReader::kMaxDepth;
  opt.allow_invalid_utf8 = allowInvalidUtf8;
  boost::json::basic_parser<BoostTrace> p(opt);
  boost::json::error_code ec;
  // With more=false the parser stops after one complete value and leaves the rest unread.
  const size_t n = p.write_some(false, in.data(), in.size(), ec);
  return {!ec && p.done(), n, ec, std::move(p.handler().trace.text)};
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a \uXXXX escape starting at s[i], or -1.
long unitAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = hex(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether some \u escape is a surrogate without its partner. Escapes are followed pairwise from
// the start, as in a string; a backslash outside any string makes both parsers stop anyway.
bool hasLoneSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    const long unit = unitAt(s, i);
    if (unit < 0) {
      ++i;  // a two-byte escape, or a broken one both parsers refuse
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = unitAt(s, i + 6);
      if (next < 0xDC00 || next > 0xDFFF) return true;
      i += 11;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return true;
    } else {
      i += 5;
    }
  }
  return false;
}

bool onlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void compareWithBoost(std::string_view in, const Outcome& ours) {
  const bool accepted = ours.status == JsonStatus::Done;
  if (hasLoneSurrogateEscape(in)) return;  // we repair them; Boost 1.81 refuses them

  const bool utf8 = wellFormedUtf8(in);
  // Where our rule repairs invalid UTF-8, Boost's lenient mode passes it through instead: the
  // two should still agree on acceptance, if not on the decoded text.
  const BoostOutcome boost = boostRead(in, !utf8);
  if (boost.ec == boost::json::error::exponent_overflow) return;  // any exponent is fine for us
  check(accepted == boost.accepted, "acceptance differs from Boost.JSON");
  if (!accepted) return;
  // Boost also swallows whitespace after the value; we stop right after it.
  check(ours.consumed <= boost.consumed, "value ends later than Boost.JSON's");
  check(onlyWhitespace(in.substr(ours.consumed, boost.consumed - ours.consumed)),
        "value ends earlier than Boost.JSON's");
  if (utf8) check(ours.trace == boost.trace, "events differ from Boost.JSON's");
}

// appendJsonString's output is strict JSON by any parser's standard, and reads back as the text
// it was given whenever that text was valid UTF-8.
void checkWriterRoundTrip(std::string_view in) {
  std::string written;
  vedur::appendJsonString(written, in);
  check(wellFormedUtf8(written), "writer produced invalid UTF-8");
  const BoostOutcome boost = boostRead(written, false);
  check(boost.accepted && boost.consumed == written.size(), "Boost.JSON refuses writer output");
  const Outcome ours = readWhole(written);
  check(ours.status == JsonStatus::Done && ours.consumed == written.size(),
        "reader refuses writer output");
  if (wellFormedUtf8(in)) {
    Trace want;
    want.onString(in);
    check(ours.trace == want.text, "writer output does not read back as its input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Outcome whole = readWhole(in);
  check(whole.consumed <= in.size(), "consumed past the end");
  check(whole.status != JsonStatus::NeedMore, "finish left the outcome open");
  check(readInPieces(in) == whole, "pieces and whole input differ");
  compareWithBoost(in, whole);
  checkWriterRoundTrip(in);
  return 0;
}
