// Hostile bytes against the node's own server, routes and registry over a real socket: framing
// that two parsers could read two ways, malformed lines and fields, header floods and a request
// that trickles in a byte at a time. Each case carries a stake request, in its own body or
// smuggled behind it, and is followed on the same connection by a well-formed stake for "F" that
// asks to close. A case is judged by every reply the client reads, by the connection then ending,
// and by which stakes the registry holds afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/endpoints.hpp"
#include "api/server/handler.hpp"
#include "api/server/request_parser.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "support/log.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

template <typename T>
using awaitable = Awaitable<T>;

// 53 bytes (hex 35): the lengths and chunk sizes written out in the tables below.
const std::string kStake = R"({"address":"A","stakeType":"validator","amount":1000})";
const std::string kSmuggledStake = R"({"address":"X","stakeType":"validator","amount":1000})";

std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// "POST /stake" with a Host and then `fields` (each ending in CRLF), then the empty line.
std::string head(std::string_view fields, std::string_view target = "/stake",
                 std::string_view version = "HTTP/1.1") {
  return "POST " + std::string(target) + " " + std::string(version) + "\r\nHost: node\r\n" +
         std::string(fields) + "\r\n";
}

std::string lengthField(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

std::string stakeRequest(const std::string& body, std::string_view extra = {}) {
  return head(std::string(extra) + lengthField(body)) + body;
}

std::string chunk(const std::string& data, std::string_view ext = {}) {
  return hex(data.size()) + std::string(ext) + "\r\n" + data + "\r\n";
}

const std::string kLastChunk = "0\r\n\r\n";
const std::string kSmuggled = stakeRequest(kSmuggledStake);
const std::string kFollower = stakeRequest(
    R"({"address":"F","stakeType":"validator","amount":1000})", "Connection: close\r\n");

// One reply as the client reads it.
struct Reply {
  int status;
  enum Kind {
    kRefused,  // the server's own answer to a malformed request, before any routing
    kStaked,   // the stake handler's success
    kBadBody,  // the stake handler's refusal of a body it could not use
  } kind;
};

constexpr Reply kStaked{200, Reply::kStaked};
constexpr Reply kBadBody{400, Reply::kBadBody};
constexpr Reply refused(int status) {
  return {status, Reply::kRefused};
}

struct Hostile {
  std::string name;
  std::string bytes;  // sent as they are, then the follower
  std::vector<Reply> replies;
  std::vector<std::string> staked;  // the addresses holding a stake afterwards
  bool trickle = false;             // the case's bytes go out one send() at a time
};

void expectReply(const wire::Response& r, const Reply& want, bool last) {
  EXPECT_EQ(r.status, want.status);
  // Only the reply that ends the connection says so.
  EXPECT_EQ(r.header("Connection").value_or(""), last ? "close" : "");
  switch (want.kind) {
    case Reply::kRefused:
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.header("Date"));
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
      EXPECT_EQ(r.body.substr(0, 4), std::to_string(want.status) + " ");
      break;
    case Reply::kStaked:
      EXPECT_EQ(r.body, "Stake successful");
      break;
    case Reply::kBadBody:
      EXPECT_EQ(r.body, "Invalid request body\n");
      EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
      break;
  }
}

// Each case gets a server and registry of its own, so what it staked is all the registry holds.
void runHostile(const Hostile& c) {
  SCOPED_TRACE(c.name);
  Logger log(2);
  pos::Ledgers ledgers;
  pos::Registry& registry = ledgers.registry;
  HttpServer server(nodeRoutes(registry, ledgers.budget), log, 2);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();

  wire::Client client(server.port());
  ASSERT_TRUE(client.connected());
  if (c.trickle) {
    for (char byte : c.bytes) ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
  } else {
    // A server that refuses early may stop reading before a big request is all sent.
    (void)client.send(c.bytes);
  }
  (void)client.send(kFollower);

  for (size_t i = 0; i < c.replies.size(); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i + 1));
    std::optional<wire::Response> r = client.read();
    ASSERT_TRUE(r);
    expectReply(*r, c.replies[i], i + 1 == c.replies.size());
  }
  EXPECT_TRUE(client.closedByPeer()) << "unexpected bytes: " << client.unread().substr(0, 200);

  EXPECT_EQ(registry.stakeCount(), c.staked.size());
  for (const std::string& address : c.staked) EXPECT_TRUE(registry.stake(address)) << address;
}

// Short fields making a header block of exactly `total` bytes, then `body`.
std::string floodOfFields(size_t total, const std::string& body) {
  std::string out = "POST /stake HTTP/1.1\r\nHost: node\r\n" + lengthField(body);
  const std::string field = "X-Flood: " + std::string(60, 'f') + "\r\n";
  // The last field fills what is left: at least its name, colon and line end.
  const std::string lastName = "X-Last:";
  while (out.size() + field.size() + lastName.size() + 4 <= total) out += field;
  out += lastName + std::string(total - out.size() - lastName.size() - 4, 'l') + "\r\n\r\n";
  return out + body;
}

TEST(HostileWireTest, FramingAttacks) {
  ASSERT_EQ(kStake.size(), 53u);
  const std::string chunkedStake = chunk(kStake) + kLastChunk;
  const std::vector<Hostile> cases = {
      // Content-Length beside Transfer-Encoding: whichever one a front end trusts, the other
      // would leave the smuggled request behind.
      {"length then chunked",
       head("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") + chunkedStake + kSmuggled,
       {refused(400)},
       {}},
      {"chunked then length",
       head("Transfer-Encoding: chunked\r\nContent-Length: " +
            std::to_string(chunkedStake.size() + kSmuggled.size()) + "\r\n") +
           chunkedStake + kSmuggled,
       {refused(400)},
       {}},
      {"length with another coding",
       head("Transfer-Encoding: gzip\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"length with identity coding",
       head(lengthField(kStake) + "Transfer-Encoding: identity\r\n") + kStake,
       {refused(400)},
       {}},
      // Codings the server does not decode. Its body would otherwise be taken for the next
      // request.
      {"identity coding", head("Transfer-Encoding: identity\r\n") + kSmuggled, {refused(501)}, {}},
      {"gzip coding", head("Transfer-Encoding: gzip\r\n") + kSmuggled, {refused(501)}, {}},
      {"chunked is not last",
       head("Transfer-Encoding: chunked, gzip\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"coding before chunked",
       head("Transfer-Encoding: gzip, chunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked twice in one field",
       head("Transfer-Encoding: chunked, chunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked in two fields",
       head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunkedStake,
       {refused(400)},
       {}},
      {"other coding in an earlier field",
       head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked with a trailing comma",
       head("Transfer-Encoding: chunked,\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"empty coding", head("Transfer-Encoding: \r\n") + kSmuggled, {refused(501)}, {}},
      {"coding name with a prefix",
       head("Transfer-Encoding: xchunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked in any letter case with white space",
       head("Transfer-Encoding: \t cHuNkEd  \r\n") + chunkedStake,
       {kStaked, kStaked},
       {"A", "F"}},
      // A 1.0 front end knows no chunked coding: the body is a request of its own to it.
      {"chunked in a 1.0 request that keeps the connection",
       head("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "/stake", "HTTP/1.0") +
           chunkedStake,
       {kStaked},
       {"A"}},

      // Content-Length values.
      {"two equal lengths",
       head(lengthField(kStake) + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"two different lengths",
       head("Content-Length: 0\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"two lengths with names in different case",
       head("content-length: 0\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"length list", head("Content-Length: 53, 53\r\n") + kStake, {refused(400)}, {}},
      {"signed length", head("Content-Length: +53\r\n") + kStake, {refused(400)}, {}},
      {"negative length", head("Content-Length: -53\r\n") + kStake, {refused(400)}, {}},
      {"hex length", head("Content-Length: 0x35\r\n") + kStake, {refused(400)}, {}},
      {"exponent length", head("Content-Length: 53e0\r\n") + kStake, {refused(400)}, {}},
      {"spaced length", head("Content-Length: 5 2\r\n") + kStake, {refused(400)}, {}},
      {"length with a trailing comma",
       head("Content-Length: 53,\r\n") + kStake,
       {refused(400)},
       {}},
      {"empty length", head("Content-Length: \r\n") + kSmuggled, {refused(400)}, {}},
      {"length past 64 bits",
       head("Content-Length: 18446744073709551668\r\n") + kStake,
       {refused(400)},
       {}},
      {"length with leading zeros",
       head("Content-Length: 00000000000000000000053\r\n") + kStake,
       {kStaked, kStaked},
       {"A", "F"}},
      {"length with white space around it",
       head("Content-Length: \t 53 \t\r\n") + kStake,
       {kStaked, kStaked},
       {"A", "F"}},
      // The stake's JSON value ends long before the declared body does; what is left is too long
      // to read and drop, so the connection ends after the reply.
      {"largest length",
       head("Content-Length: 18446744073709551615\r\n") + kStake,
       {kStaked},
       {"A"}},
      // A length shorter than the body: the rest is read as the next request, and refused.
      {"length shorter than the body",
       head("Content-Length: 10\r\n") + kStake,
       {kBadBody, refused(400)},
       {}},

      // Chunk sizes.
      {"chunk size of 2^64",
       head("Transfer-Encoding: chunked\r\n") + "10000000000000000\r\n" + kStake + "\r\n" +
           kLastChunk,
       {kBadBody},
       {}},
      {"chunk size far past 64 bits",
       head("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffff\r\n" + kStake + "\r\n" +
           kLastChunk,
       {kBadBody},
       {}},
      {"chunk size with leading zeros",
       head("Transfer-Encoding: chunked\r\n") + "00000000000000000000000035\r\n" + kStake + "\r\n" +
           kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"negative chunk size",
       head("Transfer-Encoding: chunked\r\n") + "-35\r\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      {"chunk size in C notation",
       head("Transfer-Encoding: chunked\r\n") + "0x35\r\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      {"chunk shorter than its data",
       head("Transfer-Encoding: chunked\r\n") + "10\r\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      {"chunk size line ended by a bare LF",
       head("Transfer-Encoding: chunked\r\n") + "35\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      // Chunk extensions are part of the chunk grammar: accepted and ignored.
      {"chunk extension",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, ";name=value") + kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"quoted chunk extension",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, ";a=\"x;y=\\\"z\\\"\";b") +
           kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"chunk extension with white space",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, " ; a = b") + kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"extension on the last chunk",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake) + "0;end\r\n\r\n",
       {kStaked, kStaked},
       {"A", "F"}},
      {"chunk extension without a name",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, ";") + kLastChunk,
       {kBadBody},
       {}},
      // The stake is whole before the trailer is read; the framing field in the trailer then
      // breaks the body, and the connection with it.
      {"length in the trailer",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake) + "0\r\nContent-Length: 5\r\n\r\n",
       {kStaked},
       {"A"}},
  };
  for (const Hostile& c : cases) runHostile(c);
}

TEST(HostileWireTest, MalformedLinesAndFields) {
  ASSERT_EQ(kStake.size(), 53u);
  const std::string stake = "Host: node\r\n" + lengthField(kStake) + "\r\n" + kStake;
  const std::vector<Hostile> cases = {
      // Line ends.
      {"bare line feeds",
       "POST /stake HTTP/1.1\nHost: node\nContent-Length: 53\n\n" + kStake,
       {refused(400)},
       {}},
      {"bare LF after the request line", "POST /stake HTTP/1.1\n" + stake, {refused(400)}, {}},
      {"bare LF ending the header block",
       head(lengthField(kStake)).substr(0, head(lengthField(kStake)).size() - 2) + "\n" + kStake,
       {refused(400)},
       {}},
      {"bare CR inside a value",
       head("X-A: a\rb\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"LF inside a value",
       head("X-A: a\nb\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"NUL inside a value",
       head(std::string("X-A: a\0b\r\n", 10) + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"NUL inside a name",
       head(std::string("X-\0A: b\r\n", 9) + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      // Folded lines, which parsers unfold differently.
      {"folded field", head("X-A: 1\r\n 2\r\n" + lengthField(kStake)) + kStake, {refused(400)}, {}},
      {"folded length", head("Content-Length:\r\n 53\r\n") + kStake, {refused(400)}, {}},
      {"folded coding",
       head("Transfer-Encoding:\r\n\tchunked\r\n") + chunk(kStake) + kLastChunk,
       {refused(400)},
       {}},
      {"fold right after the request line",
       "POST /stake HTTP/1.1\r\n " + stake,
       {refused(400)},
       {}},
      // White space in or after a field name.
      {"space in a field name",
       head("X Y: 1\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"space before the colon of the length",
       head("Content-Length : 53\r\n") + kStake,
       {refused(400)},
       {}},
      {"tab before the colon of the length",
       head("Content-Length\t: 53\r\n") + kStake,
       {refused(400)},
       {}},
      {"space before the colon of the coding",
       head("Transfer-Encoding : chunked\r\n") + chunk(kStake) + kLastChunk,
       {refused(400)},
       {}},
      {"empty field name", head(": x\r\n" + lengthField(kStake)) + kStake, {refused(400)}, {}},

      // Request lines.
      {"absolute-form target",
       head(lengthField(kStake), "http://other.example/stake") + kStake,
       {kStaked, kStaked},
       {"A", "F"}},
      {"absolute-form target with port and query",
       head(lengthField(kStake), "https://node:8443/stake?x=1") + kStake,
       {kStaked, kStaked},
       {"A", "F"}},
      {"character not allowed in a method",
       "PO(ST /stake HTTP/1.1\r\n" + stake,
       {refused(400)},
       {}},
      {"tab after the method", "POST\t/stake HTTP/1.1\r\n" + stake, {refused(400)}, {}},
      {"two spaces after the method", "POST  /stake HTTP/1.1\r\n" + stake, {refused(400)}, {}},
      {"space inside the target", "POST /sta ke HTTP/1.1\r\n" + stake, {refused(400)}, {}},
      {"NUL inside the target",
       std::string("POST /stake\0 HTTP/1.1\r\n", 23) + stake,
       {refused(400)},
       {}},
      {"space after the version", "POST /stake HTTP/1.1 \r\n" + stake, {refused(400)}, {}},
      {"version 1.2", "POST /stake HTTP/1.2\r\n" + stake, {refused(505)}, {}},
      {"version 2.0", "POST /stake HTTP/2.0\r\n" + stake, {refused(505)}, {}},
      {"version 0.9", "POST /stake HTTP/0.9\r\n" + stake, {refused(505)}, {}},
      {"version 1.10", "POST /stake HTTP/1.10\r\n" + stake, {refused(400)}, {}},
      {"lower-case protocol name", "POST /stake http/1.1\r\n" + stake, {refused(400)}, {}},
      {"second connection preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + kSmuggled,
       {refused(505)},
       {}},
      // An upgrade offer is not taken up: the request is served as HTTP/1.1.
      {"offer to upgrade",
       head("Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n" +
            lengthField(kStake)) +
           kStake,
       {kStaked, kStaked},
       {"A", "F"}},
  };
  for (const Hostile& c : cases) runHostile(c);
}

TEST(HostileWireTest, FloodsAndTrickles) {
  std::string huge =
      head("X-Huge: " + std::string(kHeaderBlockLimit, 'h') + "\r\n" + lengthField(kStake)) +
      kStake;
  std::string endless = "POST /" + std::string(kHeaderBlockLimit, 'a');
  const std::vector<Hostile> cases = {
      {"many small fields up to the limit",
       floodOfFields(kHeaderBlockLimit, kStake),
       {kStaked, kStaked},
       {"A", "F"}},
      {"many small fields one byte past the limit",
       floodOfFields(kHeaderBlockLimit + 1, kStake),
       {refused(431)},
       {}},
      {"one field past the limit", huge, {refused(431)}, {}},
      {"request line that never ends", endless, {refused(431)}, {}},
      {"a stake one byte at a time", stakeRequest(kStake), {kStaked, kStaked}, {"A", "F"}, true},
      {"chunked stake one byte at a time",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake.substr(0, 20), ";x=y") +
           chunk(kStake.substr(20)) + "0\r\nX-T: 1\r\n\r\n",
       {kStaked, kStaked},
       {"A", "F"},
       true},
  };
  for (const Hostile& c : cases) runHostile(c);
}

// A client that sent HEAD reads no body after the header, whatever the status: a refusal's text
// would be read as the start of the next reply.
TEST(HostileWireTest, RefusedHeadRequestsGetNoBody) {
  struct Bad {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Bad> cases = {
      {"missing Host", "HEAD /stake HTTP/1.1\r\n\r\n", 400},
      {"control byte in the target", "HEAD /st\x01ke HTTP/1.1\r\nHost: node\r\n\r\n", 400},
      {"folded field", "HEAD /stake HTTP/1.1\r\nHost: node\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"version 1.2", "HEAD /stake HTTP/1.2\r\nHost: node\r\n\r\n", 505},
      {"unsupported coding",
       "HEAD /stake HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"header past the limit",
       "HEAD /stake HTTP/1.1\r\nHost: node\r\nX-Pad: " + std::string(kHeaderBlockLimit, 'p') +
           "\r\n\r\n",
       431},
  };
  Logger log(2);
  pos::Ledgers ledgers;
  pos::Registry& registry = ledgers.registry;
  HttpServer server(nodeRoutes(registry, ledgers.budget), log, 2);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client(server.port());
    (void)client.send(c.request);
    std::optional<wire::Response> r = client.read(/*forHead=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection").value_or(""), "close");
    EXPECT_TRUE(client.closedByPeer()) << "unexpected bytes: " << client.unread();
  }
}

// Fields in a chunked body's trailer come after the handler has seen the header; they must not
// show up as header fields, where they would stand in for fields the client never sent up front.
TEST(HostileWireTest, TrailerFieldsAreNotHeaderFields) {
  Logger log(2);
  std::vector<Route> routes;
  routes.push_back(Route{"/look", {"POST"}, [](ResponseWriter& w, Request& r) -> awaitable<void> {
                           while (!(co_await r.readBody()).empty()) {
                           }
                           w.write(std::string(r.header("Host")) + "|" +
                                   std::string(r.header("X-Late")) + "|" +
                                   std::string(r.header("Content-Type")));
                         }});
  HttpServer server(std::move(routes), log, 1);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();
  wire::Client client(server.port());
  ASSERT_TRUE(
      client.send("POST /look HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk("abc") + "0\r\nX-Late: 1\r\nContent-Type: text/evil\r\n\r\n"));
  std::optional<wire::Response> r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "node||");
}

}  // namespace
}  // namespace vedur::api
