// Fuzzes the head of a request on its own, bytes in and decisions out, with no socket: finding
// where the header block ends, and the framing rules a parsed head must pass. Thousands of times
// faster than through the whole request path, so the rules see far more shapes of head.
//
// The input's first byte picks how the rest arrives, in pieces of which sizes; the rest is what a
// client sent. Checked:
// - the scan, resumed read after read, ends the block exactly where a scan of all of it at once
//   says, and says nothing before it is there;
// - the block parses to the same decision copied or in place, and with a parser fresh or reused;
// - every head the framing rules let through, and every refusal they make, agrees with a plain
//   reading of the block's field lines (counts of Host, Content-Length, Transfer-Encoding and
//   the last Expect) by the rules in the order they are applied;
// - the parser's one-pass reading of plain heads says what the full grammar says of the same
//   head: the decision, the fields, and the body framed from the bytes that follow, step by step.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/server/request_parser.hpp"
#include "support/ascii.hpp"

namespace {

using vedur::api::HeaderBlockScan;
using vedur::api::HeadResult;
using vedur::api::Refusal;
using vedur::api::RequestHead;
using vedur::api::RequestParser;

[[noreturn]] void fail(const std::string& what) {
  std::string message = "check failed: " + what;
#ifdef VEDUR_FUZZ_REPLAY
  throw std::runtime_error(message);
#else
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
#endif
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Where the block ends, read the plain way: just past the first "\r\n\r\n", or past the first
// line feed with no carriage return before it, whichever comes first. Nothing when neither is
// there yet.
std::optional<size_t> blockEnd(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i == 0 || data[i - 1] != '\r') return i + 1;
    if (i >= 3 && data.substr(i - 3, 4) == "\r\n\r\n") return i + 1;
  }
  return std::nullopt;
}

// A block's line feeds, and whether a line after the first starts with a space or tab, counted
// plainly.
size_t lineFeeds(std::string_view block) {
  size_t n = 0;
  for (char c : block) n += c == '\n';
  return n;
}

bool anyLineFolded(std::string_view block) {
  for (size_t i = 0; i + 1 < block.size(); ++i) {
    if (block[i] == '\n' && (block[i + 1] == ' ' || block[i + 1] == '\t')) return true;
  }
  return false;
}

// The scan fed the stream in growing prefixes, as reads append to the connection's buffer.
std::optional<size_t> scanInPieces(std::string_view data, uint8_t pattern) {
  HeaderBlockScan scan;
  size_t have = 0;
  for (unsigned k = 0; have < data.size(); ++k) {
    have = std::min(data.size(), have + 1 + (pattern * 7u + k * 13u) % (1u + pattern % 61u));
    const HeaderBlockScan::Result r = scan.scan(data.substr(0, have));
    const std::optional<size_t> expected = blockEnd(data.substr(0, have));
    if (!expected) {
      check(r.status == HeaderBlockScan::Status::kIncomplete, "a block ended before its end");
      continue;
    }
    check(r.status == HeaderBlockScan::Status::kComplete, "a whole block was not found");
    check(r.end == *expected, "the block ends elsewhere than a scan of it all at once says");
    check(r.lines == lineFeeds(data.substr(0, r.end)), "the block's lines were miscounted");
    check(r.folded == anyLineFolded(data.substr(0, r.end)), "the block's folding was missed");
    return r.end;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The block's framing fields read line by line. Only meaningful for a block the grammar took,
// whose field lines are all "name:value".
struct Framing {
  bool http11 = false;
  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view length, encoding, expect;

  explicit Framing(std::string_view block) {
    size_t at = block.find("\r\n");
    const std::string_view requestLine = block.substr(0, at);
    http11 = requestLine.size() >= 8 && requestLine.substr(requestLine.size() - 8) == "HTTP/1.1";
    while (at != std::string_view::npos && at + 2 < block.size()) {
      const size_t next = block.find("\r\n", at + 2);
      const std::string_view line = block.substr(at + 2, next - (at + 2));
      at = next;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      const std::string_view value =
          colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
      if (vedur::equalsIgnoreCase(name, "Host")) {
        ++hosts;
      } else if (vedur::equalsIgnoreCase(name, "Content-Length")) {
        ++lengths;
        length = value;
      } else if (vedur::equalsIgnoreCase(name, "Transfer-Encoding")) {
        ++encodings;
        encoding = value;
      } else if (vedur::equalsIgnoreCase(name, "Expect")) {
        expect = value;
      }
    }
  }

  static bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!vedur::isDigit(c)) return false;
    }
    return true;
  }

  // The rules in the order they apply: the first broken one is the refusal.
  std::optional<Refusal> refusal() const {
    if (lengths > 1) return Refusal{400, "repeated Content-Length"};
    if (lengths == 1 && !digits(length)) return Refusal{400, "bad Content-Length"};
    if (lengths > 0 && encodings > 0)
      return Refusal{400, "both Content-Length and Transfer-Encoding"};
    if (encodings > 1 || (encodings == 1 && !vedur::equalsIgnoreCase(encoding, "chunked")))
      return Refusal{501, "unsupported transfer encoding"};
    if (hosts > 1) return Refusal{400, "repeated Host"};
    if (hosts == 0 && http11) return Refusal{400, "missing Host"};
    if (!expect.empty() && !vedur::equalsIgnoreCase(expect, "100-continue"))
      return Refusal{417, {}};
    return std::nullopt;
  }

  bool bodyFollows() const {
    return encodings == 1 ||
           (lengths == 1 && length.find_first_not_of('0') != std::string_view::npos);
  }
};

// Refusals made by the framing rules, as against the grammar's own.
bool isFramingRefusal(const Refusal& r) {
  return r.status == 501 || r.status == 417 ||
         (r.status == 400 && !r.detail.empty() && r.detail != "folded header line");
}

std::string describe(const HeadResult& r) {
  if (const auto* head = std::get_if<RequestHead>(&r)) {
    return "head " + std::string(head->method) + " " + std::string(head->target) +
           (head->http11 ? " 1.1" : " 1.0") + (head->keepAlive ? " keep" : " close") +
           (head->expectContinue ? " continue" : "");
  }
  const auto& refusal = std::get<Refusal>(r);
  return "refusal " + std::to_string(refusal.status) + " " + std::string(refusal.detail);
}

void checkFraming(std::string_view block, const HeadResult& result) {
  const Framing model(block);
  const std::optional<Refusal> expected = model.refusal();
  if (const auto* head = std::get_if<RequestHead>(&result)) {
    check(!expected, "a head passed that breaks a framing rule: " +
                         std::string(expected ? expected->detail : ""));
    check(head->http11 == model.http11, "the version differs from the request line's");
    check(!(model.encodings > 0 && !head->http11) || !head->keepAlive,
          "a 1.0 request with a transfer coding keeps its connection");
    check(head->expectContinue == (!model.expect.empty() && model.http11 && model.bodyFollows()),
          "waiting for 100 Continue differs from the head's fields");
    return;
  }
  const auto& refusal = std::get<Refusal>(result);
  if (!isFramingRefusal(refusal)) return;  // the grammar's: the fields were never read
  check(expected && expected->status == refusal.status && expected->detail == refusal.detail,
        "the framing refusal differs from the rules': " + describe(result));
}

// The fields a head may name, and the body steps taken through what follows the block, as one
// text: `piece` bytes offered at a time, and one step more once the body has ended.
std::string bodyReading(RequestParser& parser, std::string_view block, std::string_view rest,
                        size_t piece) {
  std::string out;
  for (std::string_view name :
       {"Host", "content-length", "transfer-encoding", "Expect", "Connection", "X"}) {
    out += "[" + std::string(parser.field(name)) + "]";
  }
  for (size_t at = block.find("\r\n"); at != std::string_view::npos && at + 2 < block.size();
       at = block.find("\r\n", at + 2)) {
    const std::string_view line = block.substr(at + 2, block.find("\r\n", at + 2) - (at + 2));
    out += "[" + std::string(parser.field(line.substr(0, line.find(':')))) + "]";
  }
  for (int steps = 0; steps < 256; ++steps) {
    const std::optional<uint64_t> left = parser.lengthRemaining();
    const bool ended = parser.bodyDone();
    out += " " + std::to_string(ended) + "/" + (left ? std::to_string(*left) : "-");
    const RequestParser::BodyStep step = parser.parseBody(rest.substr(0, piece));
    out += " " + std::to_string(step.used) + (step.broken ? "!" : "") + std::string(step.piece);
    if (step.broken || ended || step.used == 0) break;
    rest.remove_prefix(step.used);
  }
  return out;
}

void checkPlainReading(std::string_view block, std::string_view rest, uint8_t pattern,
                       const HeadResult& plainResult, RequestParser& plain) {
  RequestParser grammar;
  grammar.readEveryHeadByGrammar(true);
  const HeadResult grammarResult = grammar.parseHead(block);
  check(describe(grammarResult) == describe(plainResult),
        "the plain reading decides otherwise than the grammar: " + describe(plainResult) +
            " against " + describe(grammarResult));
  if (!std::holds_alternative<RequestHead>(plainResult)) return;
  const size_t piece = 1 + pattern % 17;
  check(bodyReading(plain, block, rest, piece) == bodyReading(grammar, block, rest, piece),
        "the plain reading's fields or body differ from the grammar's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pattern = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<size_t> end = scanInPieces(stream, pattern);
  {
    HeaderBlockScan whole;
    const HeaderBlockScan::Result r = whole.scan(stream);
    check(end ? r.status == HeaderBlockScan::Status::kComplete && r.end == *end
              : r.status == HeaderBlockScan::Status::kIncomplete,
          "one scan of everything and the scan in pieces disagree");
  }
  if (!end) return 0;

  // The block as the connection hands it over: its own bytes, nothing after them.
  const std::string block = stream.substr(0, *end);
  static RequestParser reused;  // as a connection's parser is, request after request
  RequestParser fresh;
  const HeadResult copied = fresh.parseHead(block);
  const std::string decision = describe(copied);
  check(describe(reused.parseHead(block, true)) == decision, "parsed in place, the head differs");
  reused.clear(16384);
  check(describe(reused.parseHead(block)) == decision, "a reused parser decides otherwise");
  reused.clear(16384);
  checkFraming(block, copied);
  checkPlainReading(block, std::string_view(stream).substr(*end), pattern, copied, fresh);
  return 0;
}
