#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/emergency_heap.hpp"

// Counts heap allocations, through the allocator's seam for tests, so a test can show that
// skipping input costs no memory.
static std::atomic<size_t> gAllocations{0};
static bool countAllocation() noexcept {
  ++gAllocations;
  return false;
}

namespace vedur {
namespace {

using namespace std::string_literals;

// Writes every event as a short token: { } [ ] k:key s:string n:number t f null. Text that
// arrives in parts is joined first, so the trace does not depend on where the parts fall.
class Trace final : public JsonHandler {
 public:
  std::string text;

  void onObjectBegin() override { add("{"); }
  void onObjectEnd() override { add("}"); }
  void onArrayBegin() override { add("["); }
  void onArrayEnd() override { add("]"); }
  void onKeyPart(std::string_view k) override { part_ += k; }
  void onKey(std::string_view k) override { add("k:" + take(k)); }
  void onStringPart(std::string_view s) override { part_ += s; }
  void onString(std::string_view s) override { add("s:" + take(s)); }
  void onNumberPart(std::string_view n) override { part_ += n; }
  void onNumber(std::string_view n) override { add("n:" + take(n)); }
  void onBool(bool b) override { add(b ? "t" : "f"); }
  void onNull() override { add("null"); }

 private:
  std::string take(std::string_view last) {
    std::string whole = std::move(part_) + std::string(last);
    part_.clear();
    return whole;
  }
  void add(const std::string& token) {
    if (!text.empty()) text += ' ';
    text += token;
  }

  std::string part_;
};

struct Outcome {
  JsonStatus status;
  size_t offset;  // bytes of the input consumed (on Error: where the bad byte is)
  std::string events;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  const char* names[] = {"NeedMore", "Done", "Error"};
  return os << names[static_cast<int>(o.status)] << " at " << o.offset << " [" << o.events << "]";
}

// Feeds `doc` in pieces of `piece` bytes (0: all at once), then signals the end if still needed.
Outcome read(std::string_view doc, size_t piece = 0) {
  Trace trace;
  JsonReader reader(trace);
  if (piece == 0) piece = doc.size();
  size_t offset = 0;
  JsonStatus status = JsonStatus::NeedMore;
  for (size_t at = 0; at < doc.size() && status == JsonStatus::NeedMore; at += piece) {
    JsonFeedResult r = reader.feed(doc.substr(at, piece));
    offset += r.consumed;
    status = r.status;
  }
  if (status == JsonStatus::NeedMore) status = reader.finish();
  return {status, offset, trace.text};
}

// Reads `doc` whole, byte by byte and split in two at every point; all must agree.
Outcome readEveryWay(std::string_view doc) {
  Outcome whole = read(doc);
  EXPECT_EQ(read(doc, 1), whole) << "byte by byte: " << doc;
  for (size_t cut = 1; cut < doc.size(); ++cut) {
    Trace trace;
    JsonReader reader(trace);
    JsonFeedResult first = reader.feed(doc.substr(0, cut));
    Outcome split{first.status, first.consumed, ""};
    if (first.status == JsonStatus::NeedMore) {
      JsonFeedResult second = reader.feed(doc.substr(cut));
      split.offset += second.consumed;
      split.status = second.status;
    }
    if (split.status == JsonStatus::NeedMore) split.status = reader.finish();
    split.events = trace.text;
    EXPECT_EQ(split, whole) << "split at " << cut << ": " << doc;
  }
  return whole;
}

constexpr auto kDone = JsonStatus::Done;
constexpr auto kError = JsonStatus::Error;

struct Case {
  std::string doc;
  Outcome want;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(readEveryWay(c.doc), c.want) << "input: " << c.doc;
}

TEST(JsonReaderTest, Structure) {
  runCases({
      {R"({"a":[1,-2.5e+3,true,false,null,"x"],"b":{}})",
       {kDone, 44, R"({ k:a [ n:1 n:-2.5e+3 t f null s:x ] k:b { } })"}},
      {" \t\r\n[ 1 , [ ] , { \"k\" : 0E-0 } ]", {kDone, 32, "[ n:1 [ ] { k:k n:0E-0 } ]"}},
      {"[]", {kDone, 2, "[ ]"}},
      {"null", {kDone, 4, "null"}},
      {R"("")", {kDone, 2, "s:"}},
      // Only space, tab, CR and LF count as whitespace.
      {"\f{}", {kError, 0, ""}},
      {"\v{}", {kError, 0, ""}},
      {"\xEF\xBB\xBF{}", {kError, 0, ""}},
      {"[1 2]", {kError, 3, "[ n:1"}},
      {"[1,]", {kError, 3, "[ n:1"}},
      {"{\"a\":1,}", {kError, 7, "{ k:a n:1"}},
      {"{\"a\" 1}", {kError, 5, "{ k:a"}},
      {"{a:1}", {kError, 1, "{"}},
      {"{'a':1}", {kError, 1, "{"}},
      {"[1}", {kError, 2, "[ n:1"}},
      {"{\"a\":1]", {kError, 6, "{ k:a n:1"}},
      {"[tru]", {kError, 4, "["}},
      {"[nul", {kError, 4, "["}},
      {"True", {kError, 0, ""}},
      {"[1,/*c*/2]", {kError, 3, "[ n:1"}},
  });
}

// A small object of plain keys, plain strings and whole numbers, whole in one piece, is read in
// one pass of its own; the same object cut anywhere, and every near miss of that form, goes
// through the reader's states. Both must hand on the same events and stop at the same byte.
TEST(JsonReaderTest, PlainObjectsAndTheirNearMisses) {
  runCases({
      {R"({"address":"a1","stakeType":"validator","amount":1000})",
       {kDone, 54, "{ k:address s:a1 k:stakeType s:validator k:amount n:1000 }"}},
      {" {\"a\" : \"x y\" ,\r\n\"b\":0\t} trailing", {kDone, 24, "{ k:a s:x y k:b n:0 }"}},
      {"{}", {kDone, 2, "{ }"}},
      {"{ }[", {kDone, 3, "{ }"}},
      {R"({"":""})", {kDone, 7, "{ k: s: }"}},
      {R"({"a":"\u0041"})", {kDone, 14, "{ k:a s:A }"}},
      {"{\"a\":\"\xC3\xA9\"}", {kDone, 10, "{ k:a s:\xC3\xA9 }"}},
      {"{\"a\":\"\x7F\"}", {kDone, 9, "{ k:a s:\x7F }"}},
      {"{\"a\":\"\x01\"}", {kError, 6, "{ k:a"}},
      {R"({"a":-1})", {kDone, 8, "{ k:a n:-1 }"}},
      {R"({"a":1.5})", {kDone, 9, "{ k:a n:1.5 }"}},
      {R"({"a":1e3})", {kDone, 9, "{ k:a n:1e3 }"}},
      {R"({"a":01})", {kError, 6, "{ k:a n:0"}},
      {R"({"a":true,"b":null})", {kDone, 19, "{ k:a t k:b null }"}},
      {R"({"a":{"b":1}})", {kDone, 13, "{ k:a { k:b n:1 } }"}},
      {R"({"a":[1]})", {kDone, 9, "{ k:a [ n:1 ] }"}},
      {R"({"a":1,"a":2})", {kDone, 13, "{ k:a n:1 k:a n:2 }"}},
      {R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9})",
       {kDone, 55, "{ k:1 n:1 k:2 n:2 k:3 n:3 k:4 n:4 k:5 n:5 k:6 n:6 k:7 n:7 k:8 n:8 k:9 n:9 }"}},
      {R"({"a":1,})", {kError, 7, "{ k:a n:1"}},
      {R"({"a":1 "b":2})", {kError, 7, "{ k:a n:1"}},
      {R"({"a"1})", {kError, 4, "{ k:a"}},
      {R"({"a":})", {kError, 5, "{ k:a"}},
      {R"({"a":1)", {kError, 6, "{ k:a"}},
      {R"({"a":"x)", {kError, 7, "{ k:a"}},
      {R"({,})", {kError, 1, "{"}},
  });
}

TEST(JsonReaderTest, EmptyOrUnfinishedInputIsRefused) {
  runCases({
      {"", {kError, 0, ""}},
      {" \t\r\n", {kError, 4, ""}},
      {"[", {kError, 1, "["}},
      {"{\"a\":", {kError, 5, "{ k:a"}},
      {"\"abc", {kError, 4, ""}},
      {"[1", {kError, 2, "["}},  // inside a container a number can't end at the end of input
      {"tr", {kError, 2, ""}},
  });
}

TEST(JsonReaderTest, StopsAtTheEndOfTheFirstValue) {
  runCases({
      {"{} {", {kDone, 2, "{ }"}},
      {"[1]]", {kDone, 3, "[ n:1 ]"}},
      {"\"a\"x", {kDone, 3, "s:a"}},
      {"truex", {kDone, 4, "t"}},
      {"null\xFF", {kDone, 4, "null"}},
      {"[][]", {kDone, 2, "[ ]"}},
      // A number ends at the first byte that cannot continue it, which is left unread.
      {"123 456", {kDone, 3, "n:123"}},
      {"123\0"s, {kDone, 3, "n:123"}},
      {"1]", {kDone, 1, "n:1"}},
      {"01", {kDone, 1, "n:0"}},
      {"-01", {kDone, 2, "n:-0"}},
      {"1.5.3", {kDone, 3, "n:1.5"}},
      {"1e5e", {kDone, 3, "n:1e5"}},
      {"2@", {kDone, 1, "n:2"}},
  });
}

TEST(JsonReaderTest, NumberGrammar) {
  runCases({
      {"0", {kDone, 1, "n:0"}},
      {"-0", {kDone, 2, "n:-0"}},
      {"123456789012345678901234567890", {kDone, 30, "n:123456789012345678901234567890"}},
      {"1.0e+308", {kDone, 8, "n:1.0e+308"}},
      {"1E-2", {kDone, 4, "n:1E-2"}},
      {"-", {kError, 1, ""}},
      {"-a", {kError, 1, ""}},
      {"1.", {kError, 2, ""}},
      {"1.e3", {kError, 2, ""}},
      {"1e", {kError, 2, ""}},
      {"1e+", {kError, 3, ""}},
      {"1e+x", {kError, 3, ""}},
      {".5", {kError, 0, ""}},
      {"+1", {kError, 0, ""}},
      {"[01]", {kError, 2, "[ n:0"}},
      {"[-]", {kError, 2, "["}},
      {"[1.]", {kError, 3, "["}},
  });
}

TEST(JsonReaderTest, TopLevelNumberWaitsForItsEnd) {
  Trace trace;
  JsonReader reader(trace);
  EXPECT_EQ(reader.feed("12").status, JsonStatus::NeedMore);
  EXPECT_EQ(reader.feed("3").status, JsonStatus::NeedMore);
  EXPECT_EQ(trace.text, "");
  EXPECT_EQ(reader.finish(), JsonStatus::Done);
  EXPECT_EQ(trace.text, "n:123");
}

TEST(JsonReaderTest, NothingIsReadAfterTheEnd) {
  Trace trace;
  JsonReader reader(trace);
  EXPECT_EQ(reader.feed("{}").status, JsonStatus::Done);
  JsonFeedResult more = reader.feed("[1]");
  EXPECT_EQ(more.consumed, 0u);
  EXPECT_EQ(more.status, JsonStatus::Done);
  EXPECT_EQ(reader.finish(), JsonStatus::Done);
  EXPECT_EQ(trace.text, "{ }");

  JsonReader broken(trace);
  EXPECT_EQ(broken.feed("x").status, JsonStatus::Error);
  EXPECT_EQ(broken.feed("{}").status, JsonStatus::Error);
  EXPECT_EQ(broken.finish(), JsonStatus::Error);
}

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += open;
  doc += inner;
  for (size_t i = 0; i < depth; ++i) doc += close;
  return doc;
}

TEST(JsonReaderTest, NestingLimit) {
  const size_t max = JsonReader::kMaxDepth;
  struct Shape {
    std::string_view open, inner, close;
  };
  for (auto [open, inner, close] : {Shape{"[", "", "]"}, Shape{"{\"k\":", "0", "}"}}) {
    const std::string deepest = nested(max, open, inner, close);
    EXPECT_EQ(read(deepest).status, JsonStatus::Done) << open;
    EXPECT_EQ(read(deepest, 7).status, JsonStatus::Done) << open;
    // One level more is refused at the bracket that opens it.
    const std::string tooDeep = nested(max + 1, open, inner, close);
    const Outcome refused = read(tooDeep);
    EXPECT_EQ(refused.status, JsonStatus::Error) << open;
    EXPECT_EQ(refused.offset, max * open.size()) << open;
    EXPECT_EQ(read(tooDeep, 7).offset, refused.offset) << open;
  }
  // Arrays and objects count together.
  std::string mixed;
  for (size_t i = 0; i < max / 2; ++i) mixed += "[{\"k\":";
  EXPECT_EQ(read(mixed + "[]").status, JsonStatus::Error);
  EXPECT_EQ(read(mixed + "1").status, JsonStatus::Error);  // unfinished, but not too deep
  EXPECT_EQ(read(mixed + "1").offset, mixed.size() + 1);
}

// Each closing bracket must match its opener at every depth, the shallow levels a body usually
// has and the deep ones alike: arrays and objects alternate past the first 64 levels and back.
TEST(JsonReaderTest, ClosersMatchTheirOpenersAtEveryDepth) {
  for (size_t depth : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    SCOPED_TRACE(depth);
    std::string opening, closing;
    for (size_t i = 0; i < depth; ++i) {
      const bool object = i % 3 == 1;
      opening += object ? "{\"k\":" : "[";
      closing.insert(closing.begin(), object ? '}' : ']');
    }
    EXPECT_EQ(read(opening + "0" + closing).status, JsonStatus::Done);
    EXPECT_EQ(read(opening + "0" + closing, 5).status, JsonStatus::Done);
    // The wrong kind of bracket, at each level from the innermost out.
    for (size_t at = 0; at < closing.size(); ++at) {
      std::string wrong = closing;
      wrong[at] = wrong[at] == '}' ? ']' : '}';
      const Outcome refused = read(opening + "0" + wrong);
      EXPECT_EQ(refused.status, JsonStatus::Error) << at;
      EXPECT_EQ(refused.offset, opening.size() + 1 + at) << at;
    }
  }
}

// A one-string document: the events are "s:" plus the decoded text.
void expectString(std::string_view literal, std::string_view decoded) {
  const std::string doc = "\"" + std::string(literal) + "\"";
  EXPECT_EQ(readEveryWay(doc), (Outcome{kDone, doc.size(), "s:" + std::string(decoded)}))
      << "literal: " << literal;
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonReaderTest, Escapes) {
  expectString(R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t");
  expectString(R"(a\u0000b)", std::string("a\0b", 3));
  expectString(R"(\u0041\u00e9\u20AC\uFFFF)", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF");
  expectString(R"(\uD83D\uDE00\ud83d\ude00)", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
  expectString(R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF");
  expectString("\x7F/", "\x7F/");
}

TEST(JsonReaderTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  expectString(R"(\uD800)", kFFFD);
  expectString(R"(\uDC00)", kFFFD);
  expectString(R"(\uD800a)", kFFFD + "a");
  expectString(R"(\uD800é)", kFFFD + "é");
  // The escape after an unpaired high half is then read on its own.
  expectString(R"(\uD800\n)", kFFFD + "\n");
  expectString(R"(\uD800\u0041)", kFFFD + "A");
  expectString(R"(\uD800\uD800\uDC00)", kFFFD + "\xF0\x90\x80\x80");
  expectString(R"(\uDC00\uD800)", kFFFD + kFFFD);
  expectString(R"(\uDd1e\uD834)", kFFFD + kFFFD);
  expectString(R"(\uD800\uD800)", kFFFD + kFFFD);
}

TEST(JsonReaderTest, EachByteOutsideWellFormedUtf8BecomesAReplacementCharacter) {
  expectString("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  expectString("\xEF\xBF\xBD", kFFFD);
  expectString("\x80", kFFFD);                          // lone continuation
  expectString("\xFF\xFE", kFFFD + kFFFD);              // never valid
  expectString("\xC0\xAF", kFFFD + kFFFD);              // overlong '/'
  expectString("\xC1\xBF", kFFFD + kFFFD);              // overlong
  expectString("\xE0\x80\xAF", kFFFD + kFFFD + kFFFD);  // overlong
  expectString("\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD);
  expectString("\xED\xA0\x80", kFFFD + kFFFD + kFFFD);              // encoded surrogate
  expectString("\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD);  // past U+10FFFF
  expectString("\xF5\x80", kFFFD + kFFFD);
  // Cut short: each byte taken so far is replaced, then decoding resumes at the interrupting byte.
  expectString("\xE2\x82", kFFFD + kFFFD);
  expectString("\xE2\x82"s + "a", kFFFD + kFFFD + "a");
  expectString("\xF0\x9F\x98\\n", kFFFD + kFFFD + kFFFD + "\n");
  expectString("\xE0\xA0\xE2\x82\xAC", kFFFD + kFFFD + "\xE2\x82\xAC");
  expectString("\xC3\xC3\xA9", kFFFD + "\xC3\xA9");
  expectString("\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80");  // either side of them
}

TEST(JsonReaderTest, BadStringsAreRefused) {
  runCases({
      {"\"a\x01\"", {kError, 2, ""}},
      {"\"a\nb\"", {kError, 2, ""}},
      {"\"\t\"", {kError, 1, ""}},
      {"\"\xE2\x82\x1F\"", {kError, 3, ""}},  // a control byte also ends a UTF-8 sequence
      {R"("\x41")", {kError, 2, ""}},
      {R"("\U0041")", {kError, 2, ""}},
      {R"("\u12G4")", {kError, 5, ""}},
      {R"("\u12")", {kError, 5, ""}},
      {R"("\uD800\u")", {kError, 9, ""}},
      {R"("\)", {kError, 2, ""}},
      {"\"\\\xC3\xA9\"", {kError, 2, ""}},
  });
}

TEST(JsonReaderTest, KeysAreDecodedLikeStrings) {
  EXPECT_EQ(readEveryWay(R"({"a\u0062\uD800\u017F":"\u0000"})"),
            (Outcome{kDone, 32, "{ k:ab" + kFFFD + "\xC5\xBF s:" + std::string(1, '\0') + " }"}));
  EXPECT_EQ(readEveryWay("{\"\xB9\":0}"), (Outcome{kDone, 7, "{ k:" + kFFFD + " n:0 }"}));
  EXPECT_EQ(read("{\"a\x0A\":0}").status, JsonStatus::Error);
}

TEST(JsonReaderTest, LongLeadingWhitespaceCostsNoMemory) {
  const std::string blanks(1 << 20, ' ');
  Trace trace;
  JsonReader reader(trace);
  ASSERT_TRUE(EmergencyHeap::kInstalled);
  const size_t before = gAllocations;
  EmergencyHeap::setFailureHookForTesting(&countAllocation);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(reader.feed(blanks).status, JsonStatus::NeedMore);
  }
  const size_t skipping = gAllocations - before;
  // The count sees allocations: one made here is counted.
  auto counted = std::make_unique<std::string>(64, 'x');
  EmergencyHeap::setFailureHookForTesting(nullptr);
  EXPECT_EQ(skipping, 0u);
  EXPECT_GT(gAllocations - before, 0u);
  EXPECT_EQ(reader.feed("\r\n\t{}").status, JsonStatus::Done);
  EXPECT_EQ(trace.text, "{ }");
}

TEST(JsonReaderTest, LongStringsAcrossPieces) {
  // Long enough to cross many pieces, with a multi-byte character and an escape cut at every
  // offset along the way.
  std::string body;
  for (int i = 0; i < 500; ++i) body += "x\xE2\x82\xAC\\u00e9\\uD83D\\uDE00";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "x\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80";
  const std::string doc = "[\"" + body + "\"]";
  for (size_t piece : {1, 2, 3, 5, 7, 64, 4096}) {
    EXPECT_EQ(read(doc, piece), (Outcome{kDone, doc.size(), "[ s:" + want + " ]"})) << piece;
  }
}

TEST(JsonReaderTest, LongTextIsHandedOnInPartsNeverHeldWhole) {
  // A few MiB each of a key, a string that mixes plain bytes with what has to be decoded or
  // repaired, and a number.
  std::string key, keyWant, text, textWant;
  while (key.size() < (3 << 20)) {
    key += "k\\u0061";
    keyWant += "ka";
  }
  while (text.size() < (3 << 20)) {
    text += std::string(700, 'x') + "\xE2\x82\xAC\\n\xFF";
    textWant += std::string(700, 'x') + "\xE2\x82\xAC\n" + kFFFD;
  }
  const std::string number = "-" + std::string(3 << 20, '7') + ".5e+10";
  const std::string doc = "{\"" + key + "\":[\"" + text + "\"," + number + "]}";
  const std::string want = "{ k:" + keyWant + " [ s:" + textWant + " n:" + number + " ] }";

  for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4095}}) {
    Trace trace;
    JsonReader reader(trace);
    size_t mostHeld = 0;
    JsonStatus status = JsonStatus::NeedMore;
    for (size_t at = 0; at < doc.size() && status == JsonStatus::NeedMore; at += piece) {
      status = reader.feed(std::string_view(doc).substr(at, piece)).status;
      mostHeld = std::max(mostHeld, reader.bufferBytes());
    }
    EXPECT_EQ(status, JsonStatus::Done) << piece;
    EXPECT_TRUE(trace.text == want) << piece;  // not printed: megabytes
    EXPECT_LE(mostHeld, 2 * JsonReader::kPartSize) << piece;
  }
}

}  // namespace
}  // namespace vedur
