#pragma once

// What the server wire tests share: the routes they add beside the node's own, the log they read
// back, a server on an ephemeral port, and tables of requests with the one reply each must get.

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
namespace wire_test {

template <typename T>
using awaitable = Awaitable<T>;

// The handlers behind the test routes: each exercises one thing the server does around a
// handler, and says what it saw in its reply.
inline std::vector<Route> testRoutes() {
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

inline void expectReply(const wire::Response& r, const Case& c) {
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
inline void runTable(uint16_t port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Client client(port);
    ASSERT_TRUE(client.send(c.request));
    std::optional<wire::Response> r = client.read(c.head);
    ASSERT_TRUE(r);
    expectReply(*r, c);
  }
}

inline const std::string kCors = "Access-Control-Allow-Origin";

}  // namespace wire_test
}  // namespace vedur::api
