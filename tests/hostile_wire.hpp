#pragma once

// The hostile-bytes harness: each case carries a stake request, in its own body or smuggled
// behind it, and is followed on the same connection by a well-formed stake for "F" that asks to
// close. A case is judged by every reply the client reads, by the connection then ending, and by
// which stakes the registry holds afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/endpoints.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "support/log.hpp"
#include "wire_client.hpp"

namespace vedur::api::hostile {

// 53 bytes (hex 35): the lengths and chunk sizes written out in the tables below.
inline const std::string kStake = R"({"address":"A","stakeType":"validator","amount":1000})";
inline const std::string kSmuggledStake =
    R"({"address":"X","stakeType":"validator","amount":1000})";

inline std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// "POST /stake" with a Host and then `fields` (each ending in CRLF), then the empty line.
inline std::string head(std::string_view fields, std::string_view target = "/stake",
                        std::string_view version = "HTTP/1.1") {
  return "POST " + std::string(target) + " " + std::string(version) + "\r\nHost: node\r\n" +
         std::string(fields) + "\r\n";
}

inline std::string lengthField(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

inline std::string stakeRequest(const std::string& body, std::string_view extra = {}) {
  return head(std::string(extra) + lengthField(body)) + body;
}

inline std::string chunk(const std::string& data, std::string_view ext = {}) {
  return hex(data.size()) + std::string(ext) + "\r\n" + data + "\r\n";
}

inline const std::string kLastChunk = "0\r\n\r\n";
inline const std::string kSmuggled = stakeRequest(kSmuggledStake);
inline const std::string kFollower = stakeRequest(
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

inline constexpr Reply kStaked{200, Reply::kStaked};
inline constexpr Reply kBadBody{400, Reply::kBadBody};
inline constexpr Reply refused(int status) {
  return {status, Reply::kRefused};
}

struct Hostile {
  std::string name;
  std::string bytes;  // sent as they are, then the follower
  std::vector<Reply> replies;
  std::vector<std::string> staked;  // the addresses holding a stake afterwards
  bool trickle = false;             // the case's bytes go out one send() at a time
};

inline void expectReply(const wire::Response& r, const Reply& want, bool last) {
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
inline void runHostile(const Hostile& c) {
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

}  // namespace vedur::api::hostile
