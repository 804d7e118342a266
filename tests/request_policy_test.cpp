// The request policy driven by the bytes a client sends: each case is the request as it arrives
// and what a handler reads of its body, and the decisions the policy makes along the way. The
// walk below plays the connection's part with everything already received, so that the cases
// read as bytes in, decisions out; a client that stops sending is the end of the bytes given.

#include "api/server/request_policy.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/request_parser.hpp"
#include "api/server/router.hpp"
#include "support/memory_budget.hpp"

namespace vedur::api {
namespace {

using Action = HeadVerdict::Action;

enum class Reads { kNothing, kWholeBody };

// What the policy decided for one request.
struct Decisions {
  HeadVerdict head;
  bool continueAsked = false;  // "100 Continue" was to be written
  UnreadBodyPlan plan;
  Ending ending = Ending::kAbort;
  std::string leftover;  // the bytes that stay for the next request
};

const Router& router() {
  static const Router r(
      {Route("/stake", {"POST"}, [](ResponseWriter&, Request&) { return Awaitable<void>{}; })});
  return r;
}

Decisions walk(std::string_view wire, Reads reads) {
  Decisions d;
  RequestParser parser;
  RequestPolicy policy;
  HeaderBlockScan scan;
  const HeaderBlockScan::Result block = scan.scan(wire);
  std::optional<HeadResult> parsed;
  if (block.status == HeaderBlockScan::Status::kComplete)
    parsed = parser.parseHead(wire.substr(0, block.end));
  d.head = policy.onHead(block.status, wire, parsed ? &*parsed : nullptr);
  if (d.head.action == Action::kServe) {
    const RequestHead& head = std::get<RequestHead>(*parsed);
    std::string decoded;
    d.head = policy.onRoute(router().route(head.method, head.target, decoded).outcome);
  }
  if (d.head.action != Action::kServe) {
    // A refusal's reply always says it closes.
    d.ending =
        d.head.action == Action::kAbort ? Ending::kAbort : RequestPolicy::afterReply(false, true);
    return d;
  }

  std::string_view rest = wire.substr(block.end);
  auto readPiece = [&]() -> std::string_view {
    while (policy.bodyReadable(parser.bodyDone())) {
      if (rest.empty()) {
        policy.bodyFailed();  // the client stopped sending
        break;
      }
      RequestParser::BodyStep step = parser.parseBody(rest);
      rest.remove_prefix(step.used);
      if (step.broken) policy.bodyFailed();
      if (!step.piece.empty()) return step.piece;
    }
    return {};
  };
  while (reads == Reads::kWholeBody) {
    BodyRead next = policy.nextBodyRead(parser.bodyDone());
    if (next == BodyRead::kEnded) break;
    d.continueAsked = d.continueAsked || next == BodyRead::kContinueFirst;
    if (readPiece().empty()) break;
  }
  d.plan = policy.planUnreadBody(parser.bodyDone(), parser.lengthRemaining());
  if (d.plan.discard) {
    uint64_t dropped = 0;
    while (dropped <= d.plan.budget) {
      std::string_view piece = readPiece();
      if (piece.empty()) break;
      dropped += piece.size();
    }
    policy.discardEnded(dropped, parser.bodyDone());
  }
  d.ending = RequestPolicy::afterReply(false, policy.closeAfterReply());
  d.leftover = rest;
  return d;
}

std::string post(std::string_view fields, std::string_view body) {
  return "POST /stake HTTP/1.1\r\nHost: node\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

std::string lengthPost(std::string_view extra, uint64_t length, std::string_view body) {
  return post("Content-Length: " + std::to_string(length) + "\r\n" + std::string(extra), body);
}

std::string chunk(size_t size) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%zx", size);
  return std::string(hex) + "\r\n" + std::string(size, 'x') + "\r\n";
}

constexpr std::string_view kNext = "GET /next HTTP/1.1\r\nHost: node\r\n\r\n";

TEST(RequestPolicyTest, HeadVerdicts) {
  const std::string huge = "GET /" + std::string(kHeaderBlockLimit, 'a');
  const std::string hugeHead = "HEAD /" + std::string(kHeaderBlockLimit, 'a');
  struct Case {
    std::string wire;
    Action action;
    int status;
    std::string_view detail;
    bool withoutBody;
  };
  const std::vector<Case> cases = {
      {"GET /stake HTTP/1.1\r\nHost: node\r\n\r\n", Action::kServe, 0, {}, false},
      {"HEAD /stake HTTP/1.1\r\nHost: node\r\n\r\n", Action::kServe, 0, {}, false},
      // The client went away before the empty line.
      {"GET /stake HTTP/1.1\r\nHost: node\r\n", Action::kAbort, 0, {}, false},
      {"", Action::kAbort, 0, {}, false},
      {huge, Action::kRefuse, 431, {}, false},
      {hugeHead, Action::kRefuse, 431, {}, true},
      {"GET / HTTP/1.1\r\n\r\n", Action::kRefuse, 400, "missing Host", false},
      {"HEAD / HTTP/1.1\r\n\r\n", Action::kRefuse, 400, "missing Host", true},
      // Only the method as sent counts: a lower-case "head" is some other method.
      {"head / HTTP/1.1\r\n\r\n", Action::kRefuse, 400, "missing Host", false},
      {"HEAD / HTTP/1.1\r\nHost: a\r\nExpect: later\r\n\r\n", Action::kRefuse, 417, {}, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Action::kRefuse, 501,
       "unsupported transfer encoding", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", Action::kRefuse, 400,
       "folded header line", false},
      // Refused after routing: the path cannot be decoded.
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Action::kRefuse, 400, "bad percent escape in path",
       false},
      {"HEAD /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Action::kRefuse, 400, "bad percent escape in path",
       true},
  };
  for (const Case& c : cases) {
    const std::string label = c.wire.substr(0, 48);
    const Decisions d = walk(c.wire, Reads::kNothing);
    EXPECT_EQ(d.head.action, c.action) << label;
    if (c.action != Action::kRefuse) continue;
    EXPECT_EQ(d.head.refusal.status, c.status) << label;
    EXPECT_EQ(d.head.refusal.detail, c.detail) << label;
    EXPECT_EQ(d.head.withoutBody, c.withoutBody) << label;
    EXPECT_EQ(d.ending, Ending::kLinger) << label;
  }
}

// A served request: whether the client is asked for its body, how much of what the handler left
// is dropped, and whether the connection goes on with the bytes that follow.
TEST(RequestPolicyTest, BodyAndEnding) {
  const uint64_t limit = kUnreadBodyDiscardLimit;
  const UnreadBodyPlan none{}, discard{true, limit};
  const std::string next(kNext);
  const std::string full(limit - 1, 'x');
  struct Case {
    std::string_view name;
    std::string wire;
    Reads reads;
    bool continueAsked;
    UnreadBodyPlan plan;
    Ending ending;
    std::string leftover;
  };
  const std::vector<Case> cases = {
      {"no body", "GET /stake HTTP/1.1\r\nHost: node\r\n\r\n" + next, Reads::kNothing, false, none,
       Ending::kKeepAlive, next},
      {"client asks to close", post("Connection: close\r\n", ""), Reads::kNothing, false, none,
       Ending::kLinger, ""},
      {"HTTP/1.0", "GET /stake HTTP/1.0\r\n\r\n", Reads::kNothing, false, none, Ending::kLinger,
       ""},
      {"HTTP/1.0 keep-alive", "GET /stake HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next,
       Reads::kNothing, false, none, Ending::kKeepAlive, next},
      {"body read", lengthPost("", 5, "hello" + next), Reads::kWholeBody, false, none,
       Ending::kKeepAlive, next},
      {"body unread", lengthPost("", 5, "hello" + next), Reads::kNothing, false, discard,
       Ending::kKeepAlive, next},
      {"unread up to the limit", lengthPost("", limit - 1, full + next), Reads::kNothing, false,
       discard, Ending::kKeepAlive, next},
      // Declared too long to be worth reading: nothing of it is read.
      {"unread past the limit", lengthPost("", limit, "xxx"), Reads::kNothing, false, none,
       Ending::kLinger, "xxx"},
      {"unread, client stops", lengthPost("", 5, "hel"), Reads::kNothing, false, discard,
       Ending::kLinger, ""},
      {"read, client stops", lengthPost("", 5, "hel"), Reads::kWholeBody, false, none,
       Ending::kLinger, ""},
      {"chunked unread", post("Transfer-Encoding: chunked\r\n", chunk(3) + "0\r\n\r\n" + next),
       Reads::kNothing, false, discard, Ending::kKeepAlive, next},
      // Exactly the limit in data: the closing framing, which holds none, is still read.
      {"chunked at the limit",
       post("Transfer-Encoding: chunked\r\n", chunk(limit) + "0\r\n\r\n" + next), Reads::kNothing,
       false, discard, Ending::kKeepAlive, next},
      {"chunked past the limit",
       post("Transfer-Encoding: chunked\r\n", chunk(limit) + chunk(1) + "0\r\n\r\n"),
       Reads::kNothing, false, discard, Ending::kLinger, "0\r\n\r\n"},
      {"chunked framing broken", post("Transfer-Encoding: chunked\r\n", "zz\r\n" + next),
       Reads::kNothing, false, discard, Ending::kLinger, ""},
      {"HTTP/1.0 chunked", "POST /stake HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Reads::kWholeBody, false, none, Ending::kLinger, ""},
      {"expect, body read", lengthPost("Expect: 100-continue\r\n", 5, "hello" + next),
       Reads::kWholeBody, true, none, Ending::kKeepAlive, next},
      // The client waits to be asked: the body is never asked for, and the connection ends.
      {"expect, body unread", lengthPost("Expect: 100-continue\r\n", 5, ""), Reads::kNothing, false,
       none, Ending::kLinger, ""},
      {"expect, empty body", lengthPost("Expect: 100-continue\r\n", 0, next), Reads::kWholeBody,
       false, none, Ending::kKeepAlive, next},
  };
  for (const Case& c : cases) {
    const Decisions d = walk(c.wire, c.reads);
    ASSERT_EQ(d.head.action, Action::kServe) << c.name;
    EXPECT_EQ(d.continueAsked, c.continueAsked) << c.name;
    EXPECT_EQ(d.plan, c.plan) << c.name;
    EXPECT_EQ(d.ending, c.ending) << c.name;
    if (c.ending == Ending::kKeepAlive) {
      EXPECT_EQ(d.leftover, c.leftover) << c.name;
    }
  }
}

TEST(RequestPolicyTest, ContinueIsAskedOnceAndAFailedAskEndsTheBody) {
  RequestParser parser;
  const std::string wire = lengthPost("Expect: 100-continue\r\n", 5, "");
  HeadResult parsed = parser.parseHead(wire);
  RequestPolicy policy;
  ASSERT_EQ(policy.onHead(HeaderBlockScan::Status::kComplete, wire, &parsed).action,
            Action::kServe);
  EXPECT_EQ(policy.nextBodyRead(false), BodyRead::kContinueFirst);
  EXPECT_EQ(policy.nextBodyRead(false), BodyRead::kRead);
  // "100 Continue" could not be written, or the body's framing broke: no more reading, not even
  // to drop the rest, and the connection ends after the reply.
  policy.bodyFailed();
  EXPECT_EQ(policy.nextBodyRead(false), BodyRead::kEnded);
  EXPECT_EQ(policy.planUnreadBody(false, 5), UnreadBodyPlan{});
  EXPECT_TRUE(policy.closeAfterReply());
}

TEST(RequestPolicyTest, Endings) {
  struct Case {
    bool handlerFailed, clientGone;
    bool writeFailed, replyCloses;
    Ending ending;
  };
  const Case cases[] = {
      {false, false, false, false, Ending::kKeepAlive},
      // A handler may ask to close through the reply's own fields.
      {false, false, false, true, Ending::kLinger},
      {false, false, true, false, Ending::kAbort},
      {false, false, true, true, Ending::kAbort},
      {true, false, false, false, Ending::kAbort},
      {false, true, false, false, Ending::kAbort},
  };
  for (const Case& c : cases) {
    const RequestPolicy policy;
    std::optional<Ending> ending = policy.afterHandler(c.handlerFailed, c.clientGone);
    if (!ending) ending = RequestPolicy::afterReply(c.writeFailed, c.replyCloses);
    EXPECT_EQ(*ending, c.ending) << c.handlerFailed << c.clientGone << c.writeFailed
                                 << c.replyCloses;
  }
}

// A request whose buffers could not grow: 503 in the error frame, the connection closed after it,
// no body for HEAD, and the target named only once the request line is whole.
TEST(RequestPolicyTest, NoRoomVerdicts) {
  struct Case {
    std::string bytes;
    bool withoutBody;
    std::string_view target;
  };
  const std::vector<Case> cases = {
      {"POST /stake HTTP/1.1\r\nHost: node\r\nX-Pad: ppp", false, "/stake"},
      {"HEAD /claim-rewards?address=a HTTP/1.1\r\nX: ", true, "/claim-rewards?address=a"},
      {"POST /stake HTTP/1.1\r\nHost: n\r\n\r\n{\"address\":\"aaaa", false, "/stake"},
      {"GET /" + std::string(5000, 'a'), false, {}},
      {"GET /stake HTTP/1.1", false, {}},
      {"GET\r\n", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const std::string label = c.bytes.substr(0, 40);
    RequestPolicy policy;
    const HeadVerdict v = policy.onNoRoom(c.bytes);
    EXPECT_EQ(v.action, Action::kRefuse) << label;
    EXPECT_EQ(v.refusal.status, 503) << label;
    EXPECT_EQ(v.refusal.detail, kErrNoRoom) << label;
    EXPECT_TRUE(v.crossOrigin) << label;
    EXPECT_EQ(v.withoutBody, c.withoutBody) << label;
    EXPECT_TRUE(policy.closeAfterReply()) << label;
    EXPECT_EQ(RequestPolicy::requestLineTarget(c.bytes), c.target) << label;
  }
  // Malformed HTTP is still the server's own plain refusal.
  RequestPolicy policy;
  EXPECT_FALSE(policy.onHead(HeaderBlockScan::Status::kTooLarge, "GET /", nullptr).crossOrigin);
  EXPECT_FALSE(RequestPolicy::keepHeadInPlace(kHeadCopyLimit));
  EXPECT_TRUE(RequestPolicy::keepHeadInPlace(kHeadCopyLimit + 1));
}

// Each plan against the read buffer itself: the capacity the plan counts before a read is the one
// the buffer then has, so what is counted is what was allocated.
TEST(RequestPolicyTest, ReadPlansGrowAsTheBufferDoes) {
  const size_t max = kHeaderBlockLimit + kReadChunk;
  struct Case {
    size_t size, capacity;
    ReadPlan plan;
  };
  const std::vector<Case> cases = {
      {0, 0, {4096, 4096}},             // a fresh buffer
      {100, 4096, {3996, 0}},           // room enough
      {3072, 4096, {1024, 0}},          // just enough room
      {3073, 4096, {4096, 7169}},       // too little: grows to fit one more read
      {4096, 4096, {4096, 8192}},       // full: doubles
      {600000, 600000, {456768, max}},  // doubling stops at the limit
      {max - 100, max - 100, {100, max}},
      {max - 500, max, {500, 0}},  // at the limit, the last bytes of room
      {max, max, {0, 0}},          // nothing more may be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.capacity));
    const ReadPlan plan = RequestPolicy::planRead(c.size, c.capacity, max);
    EXPECT_EQ(plan, c.plan);
    boost::beast::flat_buffer in{max};
    in.reserve(c.capacity);
    ASSERT_EQ(in.capacity(), c.capacity);
    if (c.size > 0) std::memset(in.prepare(c.size).data(), 'x', c.size);
    in.commit(c.size);
    if (plan.want == 0) continue;
    (void)in.prepare(plan.want);
    EXPECT_EQ(in.capacity(), plan.grownTo > 0 ? plan.grownTo : c.capacity);
  }
}

}  // namespace
}  // namespace vedur::api
