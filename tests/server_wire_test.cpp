// The API server seen from the wire: raw request bytes in, the exact reply a client reads out,
// against the real server on an ephemeral port.

#include "server_wire.hpp"

namespace vedur::api {
namespace {

using namespace wire_test;  // NOLINT(google-build-using-namespace): these tests' own fixture

TEST_F(ServerWireTest, RoutingStepsInOrder) {
  const std::string h = " HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string notFound = "404 page not found\n";
  runTable(
      port_,
      {
          {"server-wide OPTIONS",
           "OPTIONS *" + h,
           "HTTP/1.1 200 OK",
           {{"Content-Length", "0"}},
           {kCors, "Content-Type", "Location"},
           ""},
          {"asterisk with another method is a path",
           "GET *" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/*"}, {"Content-Length", "0"}},
           {kCors, "Content-Type"},
           ""},
          {"doubled slash",
           "POST //stake" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/stake"}, {"Content-Length", "0"}},
           {kCors},
           ""},
          {"dot-dot keeps the query",
           "GET /a/../claim-rewards?address=x" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/claim-rewards?address=x"}},
           {},
           ""},
          {"empty query keeps its question mark",
           "GET /./seen?" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/seen?"}},
           {},
           ""},
          {"dot-dot stops at the root",
           "GET /../../seen/./" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/seen/"}},
           {},
           ""},
          {"decoded before cleaning, escaped again after",
           "GET //a%20b/%2e/c%3F%25" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/a%20b/c%3F%25"}},
           {},
           ""},
          {"HEAD redirect has no length",
           "HEAD //seen" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/seen"}},
           {"Content-Length"},
           std::nullopt,
           true},
          {"absolute-form target uses its path",
           "GET http://other.example//stake?q=1" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/stake?q=1"}},
           {},
           ""},
          {"absolute-form target is routed",
           "GET http://other.example/seen?q=1" + h,
           "HTTP/1.1 200 OK",
           {},
           {},
           "GET|/seen|q=1|"},
          {"a plus in the path is a plus, not a space",
           "GET //a+b%20" + h,
           "HTTP/1.1 301 Moved Permanently",
           {{"Location", "/a+b%20"}},
           {},
           ""},
          {"escaped path is routed decoded", "GET /a%20b" + h, "HTTP/1.1 200 OK", {}, {}, "/a b"},
          {"trailing slash is another path",
           "POST /stake/" + h,
           "HTTP/1.1 404 Not Found",
           {{"Content-Type", "text/plain; charset=utf-8"},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Length", "19"}},
           {kCors},
           notFound},
          {"paths are case-sensitive",
           "POST /Stake" + h,
           "HTTP/1.1 404 Not Found",
           {},
           {},
           notFound},
          {"HEAD of a missing path",
           "HEAD /nope" + h,
           "HTTP/1.1 404 Not Found",
           {{"Content-Length", "19"}},
           {},
           std::nullopt,
           true},
          {"wrong method",
           "GET /stake" + h,
           "HTTP/1.1 405 Method Not Allowed",
           {{"Content-Length", "0"}},
           {"Allow", kCors, "Content-Type"},
           ""},
          {"methods are case-sensitive",
           "post /stake" + h,
           "HTTP/1.1 405 Method Not Allowed",
           {},
           {},
           ""},
          {"HEAD is not GET",
           "HEAD /claim-rewards" + h,
           "HTTP/1.1 405 Method Not Allowed",
           {},
           {"Content-Length", "Allow"},
           std::nullopt,
           true},
          {"preflight reaches the handler's frame",
           "OPTIONS /stake" + h,
           "HTTP/1.1 200 OK",
           {{kCors, "*"},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Content-Length", "0"}},
           {"Content-Type"},
           ""},
          {"query and headers reach the handler",
           "GET /seen?a=%41&b HTTP/1.1\r\nHost: t\r\nX-Probe: one\r\nx-probe: two\r\n\r\n",
           "HTTP/1.1 200 OK",
           {},
           {},
           "GET|/seen|a=%41&b|one"},
      });
}

TEST_F(ServerWireTest, HeadersTheServerAdds) {
  auto get = [](std::string target, std::string version = "1.1", std::string method = "GET") {
    return method + " " + target + " HTTP/" + version + "\r\nHost: t\r\n\r\n";
  };
  const std::string type = "text/plain; charset=utf-8";
  runTable(port_, {
                      {"empty body",
                       get("/empty"),
                       "HTTP/1.1 200 OK",
                       {{"Content-Length", "0"}},
                       {"Content-Type", "Transfer-Encoding"},
                       ""},
                      {"small body gets a length and a type",
                       get("/text?n=5"),
                       "HTTP/1.1 200 OK",
                       {{"Content-Length", "5"}, {"Content-Type", type}},
                       {"Transfer-Encoding"},
                       "aaaaa"},
                      {"2048 bytes still get a length",
                       get("/text?n=2048"),
                       "HTTP/1.1 200 OK",
                       {{"Content-Length", "2048"}},
                       {"Transfer-Encoding", "Connection"},
                       std::string(2048, 'a')},
                      {"longer bodies are chunked for 1.1",
                       get("/text?n=2049"),
                       "HTTP/1.1 200 OK",
                       {{"Transfer-Encoding", "chunked"}, {"Content-Type", type}},
                       {"Content-Length", "Connection"},
                       std::string(2049, 'a')},
                      {"and end the connection for 1.0",
                       get("/text?n=70000", "1.0"),
                       "HTTP/1.0 200 OK",
                       {{"Connection", "close"}},
                       {"Content-Length", "Transfer-Encoding"},
                       std::string(70000, 'a')},
                      {"the handler's type is kept",
                       get("/typed"),
                       "HTTP/1.1 200 OK",
                       {{"Content-Type", "application/json"}, {"Content-Length", "2"}},
                       {},
                       "{}"},
                      {"HEAD keeps the length of the body it does not get",
                       get("/text?n=5", "1.1", "HEAD"),
                       "HTTP/1.1 200 OK",
                       {{"Content-Length", "5"}, {"Content-Type", type}},
                       {},
                       std::nullopt,
                       true},
                      {"HEAD of an empty body",
                       get("/empty", "1.1", "HEAD"),
                       "HTTP/1.1 200 OK",
                       {},
                       {"Content-Length", "Content-Type"},
                       std::nullopt,
                       true},
                      {"HEAD of a long body",
                       get("/text?n=3000", "1.1", "HEAD"),
                       "HTTP/1.1 200 OK",
                       {},
                       {"Content-Length", "Transfer-Encoding"},
                       std::nullopt,
                       true},
                  });
}

// Whether `date` is the HTTP form of some second from `from` to `to`.
bool isDateBetween(std::string_view date, std::time_t from, std::time_t to) {
  for (std::time_t t = from; t <= to; ++t) {
    char expected[kHttpDateSize];
    formatHttpDate(t, expected);
    if (date == std::string_view(expected, kHttpDateSize)) return true;
  }
  return false;
}

TEST_F(ServerWireTest, DateIsTheCurrentSecondInGmt) {
  auto client = connect();
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(client->send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client->read();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(r);
  std::string date = r->header("Date").value_or("");
  EXPECT_TRUE(isDateBetween(date, before, after)) << date;
}

// Each serving thread formats the date once a second and reuses it. With one serving thread both
// requests meet the same cache, so one that is never refreshed shows in the second reply.
TEST(ServerDateTest, DateMovesOnBetweenRequestsASecondApart) {
  CapturedLog log;
  HttpServer server(std::vector<Route>{}, log.logger(), 1);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();
  wire::Client client(server.port());
  ASSERT_TRUE(client.connected());
  // The Date of one request on the connection, checked against the clock around it.
  auto dateOfARequest = [&client] {
    std::time_t before = std::time(nullptr);
    EXPECT_TRUE(client.send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::optional<wire::Response> r = client.read();
    std::time_t after = std::time(nullptr);
    std::string date = r ? r->header("Date").value_or("") : "<no reply>";
    EXPECT_TRUE(isDateBetween(date, before, after)) << date;
    return date;
  };
  const std::string first = dateOfARequest();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = dateOfARequest();
  EXPECT_NE(first, second);
}

// Requests the server refuses before routing: a short text reply that closes the connection.
// Malformed framing, lines, fields and versions have their own table, each case carrying a stake
// that must not go through, in hostile_wire_test.cpp.
TEST_F(ServerWireTest, MalformedRequestsAreRefusedAndClosed) {
  struct Bad {
    std::string name;
    std::string request;
    int status;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Bad> cases = {
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"1.1 without Host", "GET /seen HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /seen HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unknown expectation", post + "Expect: magic\r\nContent-Length: 0\r\n\r\n", 417},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client(port_);
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection").value_or(""), "close");
    EXPECT_FALSE(r->header("Date"));
    EXPECT_EQ(r->body.substr(0, 4), std::to_string(c.status) + " ");
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ServerWireTest, HeaderBlockLimit) {
  const size_t limit = kHeaderBlockLimit;
  auto request = [](size_t total) {
    std::string start = "GET /empty HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  {
    wire::Client client(port_);
    ASSERT_TRUE(client.send(request(limit)));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    // The connection goes on after the big request.
    ASSERT_TRUE(client.send("GET /text?n=3 HTTP/1.1\r\nHost: t\r\n\r\n"));
    r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "aaa");
  }
  {
    wire::Client client(port_);
    ASSERT_TRUE(client.send(request(limit + 1)));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->header("Connection").value_or(""), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST(ServerListenTest, BusyPortIsReportedOnce) {
  CapturedLog log;
  HttpServer first({}, log.logger(), 1);
  ASSERT_EQ(first.listen(0), "");
  HttpServer second({}, log.logger(), 1);
  EXPECT_EQ(second.listen(first.port()), "Address already in use");

  // The node's own port: held here (or by someone else already), StartServer can only log and
  // return.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kApiPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(holder, 1) == 0;
  if (!held) {
    ASSERT_EQ(errno, EADDRINUSE);
  }
  pos::Ledgers ledgers;
  StartServer(ledgers.registry, ledgers.budget, log.logger());
  ::close(holder);
  std::string text = log.text();
  EXPECT_NE(text.find(" API server: cannot listen on port 8080: Address already in use\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace vedur::api
