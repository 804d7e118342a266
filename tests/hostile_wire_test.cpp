// Hostile bytes against the node's own server, routes and registry over a real socket:
// malformed lines and fields, header floods and a request that trickles in a byte at a time,
// refusals of HEAD requests and trailer fields. The framing attacks have a file of their own
// (hostile_framing_wire_test.cpp); both judge a case as hostile_wire.hpp says.

#include "hostile_wire.hpp"

#include <gtest/gtest.h>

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
using namespace hostile;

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
