// The three endpoints over a real socket: staking, unstaking and claims, each reply checked
// byte for byte as a client reads it.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server/buffer_pool.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/rewards_json.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "support/log.hpp"
#include "token/token.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: node\r\n\r\n";
}

class EndpointsTest : public testing::Test {
 protected:
  void SetUp() override { restart(); }

  // A fresh registry behind a fresh server.
  void restart() {
    server_.reset();
    ledgers_ = std::make_unique<pos::Ledgers>();
    registry_ = &ledgers_->registry;
    token_ = ledgers_->token.get();
    server_.emplace(nodeRoutes(*registry_, ledgers_->budget), log_, 2);
    server_->wakeClaimsOn(*registry_);
    ASSERT_EQ(server_->listen(0), "");
    server_->runInBackground();
  }

  wire::Response send(const std::string& request) {
    wire::Client client(server_->port());
    EXPECT_TRUE(client.send(request));
    std::optional<wire::Response> r = client.read();
    EXPECT_TRUE(r) << request;
    return r.value_or(wire::Response{});
  }

  // A 400 plain-text reply carrying `message`, with the whole response frame around it.
  void expectError(const wire::Response& r, std::string_view message, std::string_view methods) {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, std::string(message) + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(message.size() + 1));
    expectFrame(r, methods);
  }

  void expectFrame(const wire::Response& r, std::string_view methods) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), std::string(methods));
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
  }

  void distribute() { (void)registry_->DistributeRewards(1, *token_); }

  Logger log_{2};
  std::unique_ptr<pos::Ledgers> ledgers_;
  pos::Registry* registry_ = nullptr;
  token::Token* token_ = nullptr;
  std::optional<HttpServer> server_;
};

TEST_F(EndpointsTest, StakeSucceedsWithPlainText) {
  wire::Response r =
      send(post("/stake", R"({"address":"A","stakeType":"validator","amount":1000})"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "Stake successful");
  EXPECT_EQ(r.header("Content-Length"), "16");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.header("X-Content-Type-Options"));
  expectFrame(r, "POST, OPTIONS");
  EXPECT_EQ(registry_->validator("A").value().TotalStake, 1000u);
}

// A stake that would grow the state past its memory budget is the node's condition, not the
// client's fault: 503 in the usual error frame, while everything that adds nothing goes on.
TEST_F(EndpointsTest, AStakeWithNoRoomIsRefusedWith503AndTheRestGoesOn) {
  ASSERT_EQ(
      send(post("/stake", R"({"address":"A","stakeType":"validator","amount":1000})")).statusLine,
      "HTTP/1.1 200 OK");
  ledgers_->budget.simulateOutOfMemory(true);

  // An address too long for its cell needs a block of the book's that none has made yet; a
  // short one may fit in room already made, which is no growth and so no refusal.
  const std::string b(40, 'B');
  wire::Response r =
      send(post("/stake", R"({"address":")" + b + R"(","stakeType":"validator","amount":1000})"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.body, "node memory budget exhausted\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  expectFrame(r, "POST, OPTIONS");
  EXPECT_FALSE(registry_->stake(b));

  EXPECT_EQ(send(post("/stake", R"({"address":"A","stakeType":"validator","amount":2000})")).body,
            "Stake successful");
  EXPECT_EQ(send(post("/unstake", R"({"address":"A","amount":500})")).body, "Unstake successful");
  expectError(send(post("/stake", R"({"address":"A","stakeType":"validator","amount":5})")),
              "minimum validator stake is 1000 DevizI", "POST, OPTIONS");
  expectError(send(get("/claim-rewards?address=A")), "no rewards available", "GET, OPTIONS");
  EXPECT_EQ(registry_->validator("A").value().TotalStake, 1500u);
}

// Each body goes to a fresh registry holding one validator "V" of 1000; the reply's message
// (empty for "Stake successful") and whether a stake record for "S" exists afterwards.
TEST_F(EndpointsTest, StakeBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Validator", R"({"address":"S","stakeType":"validator","amount":1000})", ""},
      {"BelowMinimum", R"({"address":"S","stakeType":"validator","amount":999})",
       "minimum validator stake is 1000 DevizI"},
      {"OtherLetterCases", R"({"ADDRESS":"S","StakeType":"delegator","Target":"V","aMoUnT":5})",
       ""},
      {"UnknownKeyIgnored", R"({"address":"S","target":"V","amount":5,"memo":{"x":[1,2]}})", ""},
      {"AmountAsString", R"({"address":"S","stakeType":"validator","amount":"1000"})",
       "Invalid request body"},
      {"AmountExponent", R"({"address":"S","stakeType":"validator","amount":1e3})",
       "Invalid request body"},
      {"AmountNegative", R"({"address":"S","stakeType":"validator","amount":-1})",
       "Invalid request body"},
      {"AmountFraction", R"({"address":"S","stakeType":"validator","amount":1.5})",
       "Invalid request body"},
      {"EmptyBody", "", "Invalid request body"},
      {"NullBody", "null", "stake amount must be positive"},
      {"GarbageAfterObject", R"({"address":"S","stakeType":"validator","amount":1000}xx{)", ""},
      {"UnknownValidator",
       R"({"address":"S","target":"nobody","stakeType":"delegator","amount":5})",
       "validator not found"},
      {"Overflow", R"({"address":"S","target":"V","amount":18446744073709551615})",
       "stake amount would overflow the validator's total stake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_TRUE(registry_->StakeTokens("V", "", 1000, "validator").ok());
    wire::Response r = send(post("/stake", c.body));
    if (c.error.empty()) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(r.body, "Stake successful");
      EXPECT_TRUE(registry_->stake("S").has_value());
    } else {
      expectError(r, c.error, "POST, OPTIONS");
    }
  }
}

TEST_F(EndpointsTest, Unstake) {
  expectError(send(post("/unstake", R"({"address":"A","amount":1})")), "insufficient stake",
              "POST, OPTIONS");
  expectError(send(post("/unstake", R"({"address":"A","amount":1.0})")), "Invalid request body",
              "POST, OPTIONS");
  ASSERT_TRUE(registry_->StakeTokens("A", "", 1000, "validator").ok());
  wire::Response r = send(post("/unstake", R"({"address":"A","amount":400})"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "Unstake successful");
  EXPECT_EQ(r.header("Content-Length"), "18");
  expectFrame(r, "POST, OPTIONS");
  EXPECT_EQ(registry_->stake("A").value().Amount, 600u);
}

TEST_F(EndpointsTest, Preflights) {
  for (auto [path, methods] :
       {std::pair{"/stake", "POST, OPTIONS"}, std::pair{"/unstake", "POST, OPTIONS"},
        std::pair{"/claim-rewards", "GET, OPTIONS"}}) {
    SCOPED_TRACE(path);
    wire::Response r = send(std::string("OPTIONS ") + path +
                            " HTTP/1.1\r\nHost: node\r\nOrigin: http://page\r\n"
                            "Access-Control-Request-Method: POST\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_FALSE(r.header("Content-Type"));
    expectFrame(r, methods);
  }
  // A preflight never reads a body, nor runs the registry.
  wire::Response r = send(
      "OPTIONS /stake HTTP/1.1\r\nHost: node\r\nContent-Length: 52\r\n\r\n"
      R"({"address":"A","stakeType":"validator","amount":1000})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(registry_->stakeCount(), 0u);
}

TEST_F(EndpointsTest, ClaimErrors) {
  for (const char* target :
       {"/claim-rewards", "/claim-rewards?address=", "/claim-rewards?Address=A",
        "/claim-rewards?address=%zz", "/claim-rewards?x=1;address=A"}) {
    SCOPED_TRACE(target);
    expectError(send(get(target)), "Address is required", "GET, OPTIONS");
  }
  expectError(send(get("/claim-rewards?address=A")), "no rewards available", "GET, OPTIONS");
  EXPECT_EQ(send("POST /claim-rewards HTTP/1.1\r\nHost: n\r\nContent-Length: 0\r\n\r\n").status,
            405);
}

TEST_F(EndpointsTest, ClaimAfterDistribution) {
  ASSERT_TRUE(registry_->StakeTokens("A", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry_->StakeTokens("a b", "A", 500000, "delegator").ok());
  distribute();

  wire::Response r = send(get("/claim-rewards?address=%41&address=B"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "[{\"Address\":\"A\",\"Amount\":184,\"Epoch\":1}]\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  expectFrame(r, "GET, OPTIONS");
  expectError(send(get("/claim-rewards?address=A")), "no rewards available", "GET, OPTIONS");

  r = send(get("/claim-rewards?address=a+b"));
  EXPECT_EQ(r.body, "[{\"Address\":\"a b\",\"Amount\":6,\"Epoch\":1}]\n");
}

TEST_F(EndpointsTest, ClaimEscapesAddresses) {
  ASSERT_TRUE(registry_->StakeTokens("<a&b>", "", 1000000, "validator").ok());
  distribute();
  wire::Response r = send(get("/claim-rewards?address=%3Ca%26b%3E"));
  EXPECT_EQ(r.body, "[{\"Address\":\"\\u003ca\\u0026b\\u003e\",\"Amount\":122,\"Epoch\":1}]\n");
}

TEST_F(EndpointsTest, LargeClaimGoesOutChunked) {
  const std::string holder(255, 'h');
  ASSERT_TRUE(registry_->StakeTokens("V", "", 1000000, "validator").ok());
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(registry_->StakeTokens(holder, "V", 1000000, "delegator").ok());
  distribute();
  wire::Response r = send(get("/claim-rewards?address=" + holder));
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 2048u);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_EQ(r.body.substr(0, 12), "[{\"Address\":");
  EXPECT_EQ(r.body.back(), '\n');
  size_t records = 0;
  for (size_t at = 0; (at = r.body.find("\"Epoch\":1}", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 10u);
}

// A claim's records leave the ledger once its reply has left the node, whatever the socket made
// of it: a client that resets part-way through reading has had what it read, and asking again
// must not pay the same records twice. The client's receive window is a sliver of the reply, so
// the node is still writing when the reset comes and its write fails. Once the node has let the
// connection go, the first claim has ended one way or the other, and the ledger says which.
TEST_F(EndpointsTest, AClaimResetPartWayThroughItsReplyIsNotPaidAgain) {
  const std::string holder(255, 'h');
  ASSERT_TRUE(registry_->StakeTokens("V", "", 1000000, "validator").ok());
  constexpr int kRecords = 4000;  // about 1.2 MB of reply, several times what the kernel buffers
  for (int i = 0; i < kRecords; ++i)
    ASSERT_TRUE(registry_->StakeTokens(holder, "V", 1000000, "delegator").ok());
  distribute();
  const std::string claim = get("/claim-rewards?address=" + holder);

  wire::Client client;
  const int window = 4096;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  ASSERT_TRUE(client.connect(server_->port()));
  ASSERT_TRUE(client.send(claim));
  // The reply has started: the records are held and being written.
  std::string start;
  while (start.size() < 64) {
    char bytes[64];
    const ssize_t n = ::recv(client.fd(), bytes, sizeof bytes, 0);
    ASSERT_GT(n, 0) << "the reply never started";
    start.append(bytes, static_cast<size_t>(n));
  }
  ASSERT_EQ(start.substr(0, 15), "HTTP/1.1 200 OK");
  client.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connectionCensus().open() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(connectionCensus().open(), 0) << "the node still serves the reset client";

  for (const pos::Reward& r : registry_->rewards()) ASSERT_NE(r.Address, holder);
  expectError(send(claim), "no rewards available", "GET, OPTIONS");
}

TEST_F(EndpointsTest, SimultaneousClaimsDeliverOnce) {
  ASSERT_TRUE(registry_->StakeTokens("A", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry_->StakeTokens("A", "A", 500000, "delegator").ok());
  distribute();
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      wire::Client client(server_->port());
      if (!client.send(get("/claim-rewards?address=A"))) return;
      auto r = client.read();
      if (r && r->status == 200 && r->body.find("},{") != std::string::npos) ++ok;
      if (r && r->status == 400 && r->body == "no rewards available\n") ++refused;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  EXPECT_TRUE(registry_->rewards().empty());
}

// Claims run one after another: a claim that finds the address's records on their way to another
// client, whose reply is still being written, finds none, at once, rather than wait for a reader
// who may never read.
TEST_F(EndpointsTest, AClaimBehindAHeldOneIsAnsweredAtOnce) {
  ASSERT_TRUE(registry_->StakeTokens("V", "", 1000000, "validator").ok());
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(registry_->StakeTokens("A", "V", 1000000, "delegator").ok());
  distribute();
  const std::string claim = get("/claim-rewards?address=A");
  wire::Client slow;
  int window = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ASSERT_TRUE(slow.connect(server_->port()) && slow.send(claim));
  // Its reply has begun: the records are held for it, and it reads nothing for now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int arrived = 0;
  while ((::ioctl(slow.fd(), FIONREAD, &arrived) != 0 || arrived == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_GT(arrived, 0) << "the first claim's reply never began";

  expectError(send(claim), "no rewards available", "GET, OPTIONS");
  std::optional<wire::Response> whole = slow.read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  size_t records = 0;
  for (size_t at = 0; (at = whole->body.find("\"Epoch\":1}", at)) != std::string::npos; ++at)
    ++records;
  EXPECT_EQ(records, 20000u);
  expectError(send(claim), "no rewards available", "GET, OPTIONS");
}

// A claim for an address the running distribution pays waits until the distribution publishes.
// What its client does meanwhile decides whether the claim is made: a client that closed, by a
// reset or by only finishing sending, has given up or can receive nothing, so no claim is made
// and the records stay for a later one; and a client that stays connected gets them, with its
// pipelined next request kept for its turn.
//
// The distribution is held just before it publishes until the client has acted and, where no
// claim may be made, until the server has let the connection go, so every outcome follows from
// what the client did and never from how the threads happened to run.
TEST_F(EndpointsTest, WaitingClaimFollowsItsClient) {
  enum class Leave { kReset, kFinishSending, kStay };
  struct Case {
    const char* name;
    Leave leave;
    bool claimMade;  // whether the waiting claim takes A's records
  };
  const std::string claimA = get("/claim-rewards?address=A");
  for (const Case& c :
       {Case{"Reset", Leave::kReset, false}, Case{"FinishedSending", Leave::kFinishSending, false},
        Case{"StaysWithAPipelinedClaim", Leave::kStay, true}}) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_TRUE(registry_->StakeTokens("V", "", 2'000'000, "validator").ok());
    // A gets a record as a validator and one as a delegator.
    ASSERT_TRUE(registry_->StakeTokens("A", "", 3'000'000, "validator").ok());
    ASSERT_TRUE(registry_->StakeTokens("A", "V", 3'000'000, "delegator").ok());

    std::promise<void> paid, release;
    std::shared_future<void> released = release.get_future().share();
    registry_->setDistributionHookForTesting([&](pos::Registry::DistributionStep step) {
      if (step != pos::Registry::DistributionStep::kPaid) return;
      paid.set_value();
      released.wait();
    });
    std::vector<pos::Reward> made;
    std::thread distribution([&] { made = registry_->DistributeRewards(1, *token_); });
    // Releases the distribution however the case ends, so a failed expectation never hangs.
    struct Join {
      std::promise<void>& release;
      std::thread& distribution;
      bool released = false;
      void now() {
        if (!released) release.set_value();
        released = true;
        if (distribution.joinable()) distribution.join();
      }
      ~Join() { now(); }
    } join{release, distribution};
    paid.get_future().wait();

    wire::Client client(server_->port());
    ASSERT_TRUE(client.send(c.leave == Leave::kStay ? claimA + claimA : claimA));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client.sentBytesRead() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(client.sentBytesRead()) << "the server never read the claim";
    if (c.leave == Leave::kReset) client.reset();
    if (c.leave == Leave::kFinishSending) client.shutdownWrite();
    if (!c.claimMade) {
      // The claim cannot be made while the distribution is held, so once the server has let
      // the connection go, it has given up on the claim for good.
      while (connectionCensus().open() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      EXPECT_EQ(connectionCensus().open(), 0) << "the server still serves the client";
    }
    join.now();

    std::vector<pos::Reward> ofA;
    for (const pos::Reward& r : made)
      if (r.Address == "A") ofA.push_back(r);
    ASSERT_EQ(ofA.size(), 2u);
    std::string records;
    appendRewardsJson(records, ofA);

    if (!c.claimMade) {
      wire::Response later = send(claimA);
      EXPECT_EQ(later.status, 200);
      EXPECT_EQ(later.body, records);
      continue;
    }
    std::optional<wire::Response> r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, records);
    if (c.leave == Leave::kStay) {
      std::optional<wire::Response> next = client.read();
      ASSERT_TRUE(next) << "the pipelined claim was lost";
      expectError(*next, "no rewards available", "GET, OPTIONS");
    } else {
      expectError(send(claimA), "no rewards available", "GET, OPTIONS");
    }
  }
}

}  // namespace
}  // namespace vedur::api
