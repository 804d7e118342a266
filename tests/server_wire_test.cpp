// The API server seen from the wire: raw request bytes in, the exact reply a client reads out,
// against the real server on an ephemeral port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/server/endpoints.hpp"
#include "api/server/request_parser.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "support/http_date.hpp"
#include "support/log.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

template <typename T>
using awaitable = Awaitable<T>;

// The handlers behind the test routes: each exercises one thing the server does around a
// handler, and says what it saw in its reply.
std::vector<Route> testRoutes() {
  std::vector<Route> routes;
  auto add = [&](std::string path, std::vector<std::string> methods, Handler h) {
    routes.push_back(Route{std::move(path), std::move(methods), std::move(h)});
  };
  // Reads the whole body and answers "<bytes>:<body>".
  add("/echo", {"POST", "PUT"}, [](ResponseWriter& w, Request& r) -> awaitable<void> {
    std::string body;
    for (std::string_view piece; !(piece = co_await r.readBody()).empty();) body.append(piece);
    w.write(std::to_string(body.size()) + ":" + body);
  });
  // Never looks at the body.
  add("/ignore", {"POST"}, [](ResponseWriter& w, Request&) -> awaitable<void> {
    w.write("ignored");
    co_return;
  });
  // A body of n bytes ("n=<n>" in the query) and no Content-Type of its own.
  add("/text", {"GET", "HEAD"}, [](ResponseWriter& w, Request& r) -> awaitable<void> {
    w.write(std::string(std::stoul(std::string(r.rawQuery.substr(2))), 'a'));
    co_return;
  });
  add("/typed", {"GET"}, [](ResponseWriter& w, Request&) -> awaitable<void> {
    w.setHeader("Content-Type", "application/json");
    w.write("{}");
    co_return;
  });
  add("/empty", {"GET", "HEAD"}, [](ResponseWriter&, Request&) -> awaitable<void> { co_return; });
  // What routing handed over: the decoded path, the raw query and one request header.
  add("/seen", {"GET"}, [](ResponseWriter& w, Request& r) -> awaitable<void> {
    w.write(std::string(r.method) + "|" + std::string(r.path) + "|" + std::string(r.rawQuery) +
            "|" + std::string(r.header("x-probe")));
    co_return;
  });
  add("/a b", {"GET"}, [](ResponseWriter& w, Request& r) -> awaitable<void> {
    w.write(std::string(r.path));
    co_return;
  });
  add("/close", {"GET"}, [](ResponseWriter& w, Request&) -> awaitable<void> {
    w.setHeader("Connection", "close");
    w.write("bye");
    co_return;
  });
  add("/throw", {"GET"}, [](ResponseWriter& w, Request&) -> awaitable<void> {
    w.write("never sent");
    throw std::runtime_error("handler exploded");
    co_return;
  });
  return routes;
}

// The log, kept in an anonymous file the test reads back.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), log_(fileno(file_)) {}
  ~CapturedLog() { std::fclose(file_); }
  Logger& logger() { return log_; }
  std::string text() const {
    std::string all;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fileno(file_), chunk, sizeof chunk, at);
      if (n <= 0) return all;
      all.append(chunk, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  FILE* file_;
  Logger log_;
};

class ServerWireTest : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<Route> routes = nodeRoutes(registry_, ledgers_.budget);
    for (Route& r : testRoutes()) routes.push_back(std::move(r));
    server_.emplace(std::move(routes), log_.logger(), 2);
    ASSERT_EQ(server_->listen(0), "");
    port_ = server_->port();
    server_->runInBackground();
  }

  std::unique_ptr<wire::Client> connect() {
    auto c = std::make_unique<wire::Client>(port_);
    EXPECT_TRUE(c->connected());
    return c;
  }

  pos::Ledgers ledgers_;
  pos::Registry& registry_ = ledgers_.registry;
  CapturedLog log_;
  std::optional<HttpServer> server_;
  uint16_t port_ = 0;
};

struct Case {
  std::string name;
  std::string request;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> present;
  std::vector<std::string> absent;
  std::optional<std::string> body;  // checked when set
  bool head = false;                // the reply answers HEAD: no body follows its header
};

void expectReply(const wire::Response& r, const Case& c) {
  EXPECT_EQ(r.statusLine, c.statusLine);
  for (const auto& [name, value] : c.present) {
    EXPECT_EQ(r.header(name).value_or("<absent>"), value) << name;
    EXPECT_EQ(r.count(name), 1) << name;
  }
  for (const auto& name : c.absent) EXPECT_FALSE(r.header(name)) << name;
  if (c.body) {
    EXPECT_EQ(r.body, *c.body);
  }
}

// Sends each case on a connection of its own and checks the one reply.
void runTable(uint16_t port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client(port);
    ASSERT_TRUE(client.send(c.request));
    std::optional<wire::Response> r = client.read(c.head);
    ASSERT_TRUE(r);
    expectReply(*r, c);
  }
}

const std::string kCors = "Access-Control-Allow-Origin";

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

TEST_F(ServerWireTest, KeepAliveAndPipelining) {
  {
    SCOPED_TRACE("pipelined requests are answered in order on one connection");
    auto client = connect();
    ASSERT_TRUE(
        client->send("GET /text?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
                     "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET /text?n=4000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (const std::string& expected :
         std::vector<std::string>{"a", "3:xyz", "404 page not found\n", std::string(4000, 'a')}) {
      auto r = client->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, expected);
      EXPECT_FALSE(r->header("Connection"));
    }
    ASSERT_TRUE(client->send("GET /empty HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(client->read());
  }
  struct Ending {
    std::string name;
    std::string request;
    std::optional<std::string> connection;  // the reply's Connection header
    bool staysOpen;
  };
  const std::vector<Ending> endings = {
      {"1.1 asking to close", "GET /empty HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "close", false},
      {"1.0 by default", "GET /empty HTTP/1.0\r\n\r\n", std::nullopt, false},
      {"1.0 asking to stay", "GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       true},
      {"handler asking to close", "GET /close HTTP/1.1\r\nHost: t\r\n\r\n", "close", false},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    auto client = connect();
    ASSERT_TRUE(client->send(e.request));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (e.connection) {
      EXPECT_EQ(r->header("Connection").value_or(""), *e.connection);
    } else {
      EXPECT_NE(r->header("Connection").value_or(""), "keep-alive");
    }
    if (e.staysOpen) {
      ASSERT_TRUE(client->send(e.request));
      EXPECT_TRUE(client->read());
    } else {
      EXPECT_TRUE(client->closedByPeer());
    }
  }
}

// Between requests a connection waits in a read that the reactor starts without trying the
// socket when the last read emptied it. The next request must be found wherever it is when the
// connection parks: behind a request that filled the first read's room exactly (a buffer lent
// from the pool offers 4, 8 or 16 KiB), or sent while the reply waited for the client to read.
TEST_F(ServerWireTest, TheNextRequestIsFoundWhereverItWaits) {
  // POST /echo of exactly `size` bytes, header and body.
  auto echoOfSize = [](size_t size) {
    std::string request;
    for (size_t body = size; body > 0; --body) {
      request =
          "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
      if (request.size() + body == size) return request + std::string(body, 'e');
    }
    return request;
  };
  struct Arrival {
    std::string name;
    std::string first;
    std::string firstBody;
    bool pauseBeforeNext;  // the next request is sent while the first one's reply is waiting
  };
  std::vector<Arrival> arrivals;
  for (size_t size : {kReadChunk, 2 * kReadChunk, 4 * kReadChunk}) {
    std::string first = echoOfSize(size);
    const size_t body = size - first.find("\r\n\r\n") - 4;
    arrivals.push_back({"a first request of " + std::to_string(size) + " bytes, the next behind it",
                        std::move(first), std::to_string(body) + ":" + std::string(body, 'e'),
                        false});
  }
  arrivals.push_back({"the next sent while a long reply waits on the client",
                      "GET /text?n=4000000 HTTP/1.1\r\nHost: t\r\n\r\n", std::string(4000000, 'a'),
                      true});
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.name);
    auto client = connect();
    const std::string next = "GET /text?n=1 HTTP/1.1\r\nHost: t\r\n\r\n";
    if (a.pauseBeforeNext) {
      ASSERT_TRUE(client->send(a.first));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(client->send(next));
    } else {
      ASSERT_TRUE(client->send(a.first + next));
    }
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, a.firstBody);
    r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "a");
    // And the connection still serves what comes after, once it has waited idle.
    ASSERT_TRUE(client->send(next));
    r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "a");
  }
}

// A client that finished sending right behind its requests (its FIN in the same read as their
// bytes, or just after) is gone once it has read its replies: the connection must not be
// parked waiting for an edge that already came, but closed.
TEST_F(ServerWireTest, TheClientsEndBehindItsRequestsClosesTheConnection) {
  const std::string one = "GET /text?n=1 HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::vector<std::pair<std::string, int>> cases = {{"one request", 1},
                                                          {"two pipelined requests", 2}};
  for (const auto& [name, requests] : cases) {
    SCOPED_TRACE(name);
    auto client = connect();
    std::string bytes;
    for (int i = 0; i < requests; ++i) bytes += one;
    ASSERT_TRUE(client->send(bytes));
    client->shutdownWrite();
    for (int i = 0; i < requests; ++i) {
      auto r = client->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "a");
    }
    EXPECT_TRUE(client->closedByPeer());
  }
}

TEST_F(ServerWireTest, RequestBodiesStreamToHandlers) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  std::string big(100000, 'b');
  runTable(port_, {
                      {"by length",
                       post + "Content-Length: 5\r\n\r\nhello",
                       "HTTP/1.1 200 OK",
                       {},
                       {},
                       "5:hello"},
                      {"long, by length",
                       post + "Content-Length: 100000\r\n\r\n" + big,
                       "HTTP/1.1 200 OK",
                       {},
                       {},
                       "100000:" + big},
                      {"chunked, with extension and trailer",
                       post + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
                              "world\r\n0\r\nX-T: 1\r\n\r\n",
                       "HTTP/1.1 200 OK",
                       {},
                       {"Connection"},
                       "11:hello world"},
                      {"chunked, named in another case",
                       post + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                       "HTTP/1.1 200 OK",
                       {},
                       {},
                       "3:abc"},
                      // A broken chunk ends the body where it breaks; the connection cannot be
                      // trusted after it.
                      {"broken chunk",
                       post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
                       "HTTP/1.1 200 OK",
                       {{"Connection", "close"}},
                       {},
                       "3:abc"},
                  });
}

TEST_F(ServerWireTest, UnreadBodies) {
  const std::string ignore = "POST /ignore HTTP/1.1\r\nHost: t\r\n";
  const std::string next = "GET /text?n=2 HTTP/1.1\r\nHost: t\r\n\r\n";
  auto chunked = [](size_t bytes) {
    std::string body;
    for (size_t left = bytes; left > 0;) {
      size_t n = std::min<size_t>(left, 4096);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      body += size + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return body + "0\r\n\r\n";
  };
  // The discard limit counts body bytes, not the chunk framing around them: a chunked body of
  // exactly the limit is read to its last chunk and the connection goes on.
  const std::string chunkedHead = ignore + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string half(131072, 'x');
  const std::string preflight = "OPTIONS /unstake HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Unread {
    std::string name;
    std::string request;
    bool kept;
    bool preflightNext = false;  // followed by a preflight instead of a GET
  };
  const std::vector<Unread> cases = {
      {"small body is discarded", ignore + "Content-Length: 4\r\n\r\nabcd", true},
      {"just under the discard limit",
       ignore + "Content-Length: 262143\r\n\r\n" + std::string(262143, 'x'), true},
      {"chunked body under the limit", chunkedHead + chunked(200000), true},
      {"chunked body at the limit in one chunk",
       chunkedHead + "40000\r\n" + half + half + "\r\n0\r\n\r\n", true, true},
      {"chunked body at the limit in two chunks",
       chunkedHead + "20000\r\n" + half + "\r\n20000\r\n" + half + "\r\n0\r\n\r\n", true, true},
      {"declared length at the limit",
       ignore + "Content-Length: 262144\r\n\r\n" + std::string(262144, 'x'), false},
      {"chunked body one byte over the limit",
       chunkedHead + "40001\r\n" + half + half + "x\r\n0\r\n\r\n", false, true},
      {"chunked body over the limit", chunkedHead + chunked(300000), false},
  };
  for (const Unread& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client->send(c.request + (c.preflightNext ? preflight : next)));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    if (c.kept) {
      EXPECT_FALSE(r->header("Connection"));
      auto second = client->read();
      ASSERT_TRUE(second);
      if (c.preflightNext) {
        EXPECT_EQ(second->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(second->header("Access-Control-Allow-Methods").value_or(""), "POST, OPTIONS");
      } else {
        EXPECT_EQ(second->body, "aa");
      }
    } else {
      EXPECT_EQ(r->header("Connection").value_or(""), "close");
      EXPECT_TRUE(client->closedByPeer());
    }
  }
  {
    SCOPED_TRACE("a long declared body is not waited for");
    auto client = connect();
    ASSERT_TRUE(client->send(ignore + "Content-Length: 10000000\r\n\r\nfirst bytes"));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection").value_or(""), "close");
    EXPECT_TRUE(client->closedByPeer());
  }
}

TEST_F(ServerWireTest, ExpectContinue) {
  {
    SCOPED_TRACE("the interim reply comes when the handler reads");
    auto client = connect();
    ASSERT_TRUE(client->send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto interim = client->read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    EXPECT_TRUE(interim->headers.empty());
    ASSERT_TRUE(client->send("hello"));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5:hello");
    EXPECT_FALSE(r->header("Connection"));
  }
  {
    SCOPED_TRACE("a handler that never reads gets no body and the connection ends");
    auto client = connect();
    ASSERT_TRUE(client->send(
        "POST /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("Connection").value_or(""), "close");
    EXPECT_TRUE(client->closedByPeer());
  }
  {
    SCOPED_TRACE("1.0 clients get no interim reply");
    auto client = connect();
    ASSERT_TRUE(client->send(
        "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "5:hello");
  }
}

TEST_F(ServerWireTest, ThrowingHandlerIsLoggedAndOnlyItsConnectionEnds) {
  auto bystander = connect();
  ASSERT_TRUE(bystander->send("GET /text?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(bystander->read());

  auto client = connect();
  ASSERT_TRUE(client->send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(client->read());
  EXPECT_TRUE(client->unread().empty());

  std::string log = log_.text();
  EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("handler exploded"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  ASSERT_TRUE(bystander->send("GET /text?n=2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = bystander->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aa");
  auto fresh = connect();
  ASSERT_TRUE(fresh->send("GET /text?n=3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = fresh->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aaa");
}

TEST_F(ServerWireTest, AcceptFailuresAreRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe when it checks a virtual call; with no
  // descriptor left that probe fails and it reports a bad object where there is none. The
  // starvation is the point of this test, so it runs in the plain builds only.
  GTEST_SKIP() << "descriptor starvation blinds the sanitizer runtime";
#endif
  // The client's descriptor is made beforehand; then the process is left no descriptor for the
  // server to accept into, and the client connects.
  wire::Client client(10);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit starved = original;
  starved.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &starved), 0);
  const auto start = std::chrono::steady_clock::now();
  bool connected = client.connect(port_);
  // A few attempts, however late the accepting thread gets its turn on a busy machine.
  auto attemptsSoFar = [this] {
    std::string log = log_.text();
    return std::count(log.begin(), log.end(), '\n');
  };
  while (attemptsSoFar() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(connected);

  std::string log = log_.text();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
  const auto attempts = std::count(log.begin(), log.end(), '\n');
  EXPECT_GE(attempts, 3) << log;
  // Pauses of 5, 10, 20, 40 ms and so on, up to a second: the attempts logged can be no more than
  // such pauses fit in the time that passed, however the threads ran. A spin logs far more.
  std::chrono::milliseconds pauses{0}, pause{5};
  long possible = 1;
  while (pauses + pause <= elapsed) {
    pauses += pause;
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
    ++possible;
  }
  EXPECT_LE(attempts, possible) << log;

  ASSERT_TRUE(client.send("GET /text?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a");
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
