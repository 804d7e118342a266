// JSON reader throughput. Each document is also read by Boost.JSON's basic_parser with a handler
// that does nothing, in the same run, so the ratio of the two is what to compare across changes.
// Documents are read whole and in 4 KiB pieces, as bodies arrive from the socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace {

// Times two JSON parsers over the same generated documents and reports bytes per second. A case is
// a pair of arguments: the index of a document and a flag for feeding it in pieces. Each benchmark
// builds its document once, outside the timed loop, then gives every iteration a new parser and
// handler and feeds them until the text ends or parsing stops. The handlers only add to a counter,
// which is passed to DoNotOptimize so that their work cannot be dropped.
constexpr size_t kPiece = 4096;

class NullHandler final : public vedur::JsonHandler {
 public:
  size_t events = 0;
  void onObjectBegin() override { ++events; }
  void onObjectEnd() override { ++events; }
  void onArrayBegin() override { ++events; }
  void onArrayEnd() override { ++events; }
  void onKeyPart(std::string_view k) override { events += k.size(); }
  void onKey(std::string_view k) override { events += k.size(); }
  void onStringPart(std::string_view s) override { events += s.size(); }
  void onString(std::string_view s) override { events += s.size(); }
  void onNumberPart(std::string_view n) override { events += n.size(); }
  void onNumber(std::string_view n) override { events += n.size(); }
  void onBool(bool) override { ++events; }
  void onNull() override { ++events; }
};

// The shape basic_parser demands of a handler: four size limits and a callback per event. -1
// converts to the largest size_t, so no limit is ever met.
struct BoostNull {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  size_t events = 0;

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  // The comma operator counts and then yields true; a false return would stop the parser.
  bool on_array_begin(ec_t&) { return ++events, true; }
  bool on_array_end(std::size_t, ec_t&) { return ++events, true; }
  bool on_object_begin(ec_t&) { return ++events, true; }
  bool on_object_end(std::size_t, ec_t&) { return ++events, true; }
  // The ignored size is the running total, while s holds only the new characters, so adding
  // s.size() counts each once.
  bool on_string_part(sv s, std::size_t, ec_t&) { return events += s.size(), true; }
  bool on_string(sv s, std::size_t, ec_t&) { return events += s.size(), true; }
  bool on_key_part(sv s, std::size_t, ec_t&) { return events += s.size(), true; }
  bool on_key(sv s, std::size_t, ec_t&) { return events += s.size(), true; }
  bool on_number_part(sv s, ec_t&) { return events += s.size(), true; }
  bool on_int64(std::int64_t, sv s, ec_t&) { return events += s.size(), true; }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return events += s.size(), true; }
  bool on_double(double, sv s, ec_t&) { return events += s.size(), true; }
  bool on_bool(bool, ec_t&) { return ++events, true; }
  bool on_null(ec_t&) { return ++events, true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

std::string stakeBody() {
  return R"({"address":"0x71C7656EC7ab88b098defB751B7401B5f6d8976F","target":"0x1aD91ee08f21bE3dE0BA2ba6918E714dA6B45836","amount":1000000,"stakeType":"delegator"})";
}

// One long string with the mix a client might send: ASCII runs, multi-byte UTF-8 and escapes.
std::string longString() {
  std::string s = "{\"address\":\"";
  // Each round adds 37 bytes. As 4096 is not a multiple of 37, piece boundaries fall at changing
  // offsets and also cut through characters and escapes.
  while (s.size() < (1 << 20))
    s += "plain ascii text, \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \\n\\u00e9 ";
  return s + "\"}";
}

std::string numbers() {
  std::string s = "[";
  // Every round ends in a comma, so the closing 1 keeps the array valid. For i = 2 it adds
  // "15838,-1.25e-3,0,".
  for (int i = 0; i < 20000; ++i) s += std::to_string(i * 7919) + ",-1.25e-3,0,";
  return s + "1]";
}

std::string records() {
  std::string s = "[";
  for (int i = 0; i < 5000; ++i) s += stakeBody() + ",\n  {\"k\":[true,false,null],\"e\":{}},";
  return s + "null]";
}

std::string nested() {
  return std::string(vedur::JsonReader::kMaxDepth, '[') +
         std::string(vedur::JsonReader::kMaxDepth, ']');
}

// The order must match kNames, and documents() must cover the same five indexes.
std::string document(int which) {
  switch (which) {
    case 0:
      return stakeBody();
    case 1:
      return longString();
    case 2:
      return numbers();
    case 3:
      return records();
    default:
      return nested();
  }
}

const char* const kNames[] = {"stake_body", "long_string", "numbers", "records", "nested"};

void BM_Reader(benchmark::State& state) {
  const std::string doc = document(static_cast<int>(state.range(0)));
  // With the flag at 0 the piece is the whole document, so the feeding loop runs once.
  const size_t piece = state.range(1) ? kPiece : doc.size();
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    NullHandler h;
    vedur::JsonReader reader(h);
    vedur::JsonStatus status = vedur::JsonStatus::NeedMore;
    for (size_t at = 0; at < doc.size() && status == vedur::JsonStatus::NeedMore; at += piece) {
      // substr shortens the last piece by itself.
      status = reader.feed(std::string_view(doc).substr(at, piece)).status;
    }
    if (status != vedur::JsonStatus::Done) state.SkipWithError("not read");
    benchmark::DoNotOptimize(h.events);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void BM_BoostJson(benchmark::State& state) {
  const std::string doc = document(static_cast<int>(state.range(0)));
  const size_t piece = state.range(1) ? kPiece : doc.size();
  state.SetLabel(kNames[state.range(0)]);
  boost::json::parse_options opt;
  // nested() is exactly this deep, so a lower limit would make that case fail.
  opt.max_depth = vedur::JsonReader::kMaxDepth;
  for (auto _ : state) {
    boost::json::basic_parser<BoostNull> p(opt);
    boost::json::error_code ec;
    for (size_t at = 0; at < doc.size() && !ec; at += piece) {
      // Unlike substr, a raw pointer needs its length clamped. A document of 10,000 bytes goes in
      // as 4096, 4096 and 1808, with the "more" flag true, true, false.
      const size_t n = std::min(piece, doc.size() - at);
      p.write_some(at + n < doc.size(), doc.data() + at, n, ec);
    }
    if (ec || !p.done()) state.SkipWithError("not read");
    benchmark::DoNotOptimize(p.handler().events);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

// Yields nine cases, the same for both benchmarks, so their rows pair up.
void documents(benchmark::internal::Benchmark* b) {
  for (int doc = 0; doc < 5; ++doc) {
    for (int pieces : {0, 1}) {
      if (doc == 0 && pieces) continue;  // a stake body fits in one piece
      b->Args({doc, pieces});
    }
  }
}

BENCHMARK(BM_Reader)->Apply(documents);
BENCHMARK(BM_BoostJson)->Apply(documents);

}  // namespace

BENCHMARK_MAIN();
