// The API server's connections seen from the wire: keep-alive and pipelining, where the next
// request waits, request bodies streamed, read or left unread, Expect: 100-continue, and what
// a throwing handler or a failing accept ends.

#include "server_wire.hpp"

namespace vedur::api {
namespace {

using namespace wire_test;  // NOLINT(google-build-using-namespace): these tests' own fixture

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

}  // namespace
}  // namespace vedur::api
