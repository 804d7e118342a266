// The header block's scan as bytes in, decisions out: where the block ends, how many lines it
// has and whether one is folded, the same however the bytes are split across reads.

#include "api/server/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace vedur::api
