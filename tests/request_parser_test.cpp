// The header block's scan as bytes in, decisions out: where the block ends, how many lines it
// has and whether one is folded, the same however the bytes are split across reads. And the
// parser's own one-pass reading of plain heads, against the full grammar's.

#include "api/server/request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vedur::api {
namespace {

using Status = HeaderBlockScan::Status;

// The scan's result once the bytes have arrived in pieces cut at `cuts` (positions, rising).
HeaderBlockScan::Result scanInPieces(const std::string& data, const std::vector<size_t>& cuts) {
  HeaderBlockScan scan;
  HeaderBlockScan::Result r;
  for (size_t cut : cuts) {
    r = scan.scan(std::string_view(data).substr(0, cut));
    if (r.status != Status::kIncomplete) return r;
  }
  return scan.scan(data);
}

TEST(HeaderBlockScanTest, EndLinesAndFoldingWhateverTheReads) {
  struct Case {
    std::string name, data;
    Status status;
    size_t end, lines;
    bool folded;
  };
  const std::vector<Case> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", Status::kComplete, 27, 3, false},
      {"folded", "GET / HTTP/1.1\r\nX: 1\r\n 2\r\n\r\n", Status::kComplete, 28, 4, true},
      {"folded by a tab", "GET / HTTP/1.1\r\nX: 1\r\n\t2\r\n\r\n", Status::kComplete, 28, 4, true},
      {"first field folded", "GET / HTTP/1.1\r\n X: 1\r\n\r\n", Status::kComplete, 25, 3, true},
      {"a space after the block is not folding", "GET / HTTP/1.1\r\n\r\n X", Status::kComplete, 18,
       2, false},
      {"a bare line feed ends the look", "GET / HTTP/1.1\nHost: a\r\n\r\n", Status::kComplete, 15,
       1, false},
      {"not ended yet", "GET / HTTP/1.1\r\nHost: a\r\n", Status::kIncomplete, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, in two pieces cut at every place, and a byte at a time.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t i = 1; i < c.data.size(); ++i) splits.push_back({i});
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.data.size(); ++i) bytes.push_back(i);
    splits.push_back(bytes);
    for (const std::vector<size_t>& cuts : splits) {
      const HeaderBlockScan::Result r = scanInPieces(c.data, cuts);
      const std::string where = cuts.empty() ? "whole" : std::to_string(cuts.size()) + " cuts";
      EXPECT_EQ(r.status, c.status) << where;
      if (c.status != Status::kComplete) continue;
      EXPECT_EQ(r.end, c.end) << where;
      EXPECT_EQ(r.lines, c.lines) << where;
      EXPECT_EQ(r.folded, c.folded) << where;
    }
  }
}

// The parser refuses a folded block whether it counts the folding itself or takes the scan's.
TEST(HeaderBlockScanTest, TheParserRefusesWhatTheScanFoundFolded) {
  const std::string block = "POST /stake HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n";
  HeaderBlockScan scan;
  const HeaderBlockScan::Result r = scan.scan(block);
  ASSERT_EQ(r.status, Status::kComplete);
  RequestParser parser;
  for (const HeadResult& head : {parser.parseHead(block), parser.parseHead(block, false, r)}) {
    ASSERT_TRUE(std::holds_alternative<Refusal>(head));
    EXPECT_EQ(std::get<Refusal>(head).status, 400);
  }
}

// What a parser made of a request: its head, the fields asked for, and the body it framed when
// the bytes after the head came `piece` at a time.
std::string reading(RequestParser& parser, const std::string& request, size_t piece) {
  HeaderBlockScan scan;
  const HeaderBlockScan::Result block = scan.scan(request);
  if (block.status != Status::kComplete) return "incomplete";
  std::string out;
  const HeadResult head = parser.parseHead(std::string_view(request).substr(0, block.end));
  if (const auto* refusal = std::get_if<Refusal>(&head)) {
    return "refused " + std::to_string(refusal->status) + " " + std::string(refusal->detail);
  }
  const auto& h = std::get<RequestHead>(head);
  out += std::string(h.method) + " " + std::string(h.target) + (h.http11 ? " 1.1" : " 1.0") +
         (h.keepAlive ? " keep" : " close") + (h.expectContinue ? " continue" : "") + "\n";
  for (std::string_view name : {"host", "X-Long", "content-length", "Connection", "expect"}) {
    out += std::string(name) + "=[" + std::string(parser.field(name)) + "]";
  }
  std::string_view rest = std::string_view(request).substr(block.end);
  for (int steps = 0; steps < 64; ++steps) {
    const std::optional<uint64_t> left = parser.lengthRemaining();
    out += " done=" + std::to_string(parser.bodyDone()) +
           " left=" + (left ? std::to_string(*left) : std::string("none"));
    // One more step once the body has ended: it takes nothing, and says so.
    const bool ended = parser.bodyDone();
    const RequestParser::BodyStep step = parser.parseBody(rest.substr(0, piece));
    out += " used=" + std::to_string(step.used) + " [" + std::string(step.piece) + "]" +
           (step.broken ? " broken" : "");
    if (step.broken || ended) break;
    rest.remove_prefix(step.used);
  }
  return out;
}

// Heads in the plain form and every near miss of it: the one-pass reading says of each what the
// full grammar says, field for field and body byte for body byte, or leaves it to the grammar.
TEST(RequestParserTest, ThePlainReadingAgreesWithTheGrammar) {
  const std::string body = "{\"address\":\"a\",\"amount\":5}";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::vector<std::string> cases = {
      "POST /stake HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + length + "\r\n" + body,
      "GET /claim-rewards?address=a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close, keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nConnection:\r\n\r\n",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 007\r\n\r\nabcdefgh",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999999999999999\r\n\r\nab",
      "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nabcde",
      "POST /stake HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /stake HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + length + "\r\n",
      "POST /stake HTTP/1.0\r\nExpect: 100-continue\r\n" + length + "\r\n" + body,
      "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
      "GET / HTTP/1.1\r\nHost:  x \t\r\nX-Long:\t a\tb  \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: caf\xc3\xa9 \x80\xff\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\x01b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX Long: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long : a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\nX-Long: a\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nhOsT: b\r\n\r\n",
      "GET /\xc3\xa9?x=%20 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET  / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1 \r\nHost: x\r\n\r\n",
      "GET / HTTP/1.2\r\nHost: x\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET / http/1.1\r\nHost: x\r\n\r\n",
      "G@T / HTTP/1.1\r\nHost: x\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHost: x\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& request : cases) {
    for (size_t piece : {size_t{1}, size_t{4}, size_t{4096}}) {
      RequestParser plain, grammar;
      grammar.readEveryHeadByGrammar(true);
      const std::string expected = reading(grammar, request, piece);
      EXPECT_EQ(reading(plain, request, piece), expected) << request << " in pieces of " << piece;
      // Reused, as a connection's parser is, for the next request.
      plain.clear(4096);
      EXPECT_EQ(reading(plain, request, piece), expected) << request << " read again";
    }
  }
}

}  // namespace
}  // namespace vedur::api
