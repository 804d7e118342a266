// What many clients together can make the node do, over real sockets: a crowd of unfinished
// heads is closed for room while an honest stake goes through, a connection the share cannot
// hold is closed at once, a client that keeps its pipeline full lets another connection on its
// thread be answered long before its own pipeline is, and allocations the system refuses end
// nothing: the node refuses growth meanwhile and serves again after.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/server/buffer_pool.hpp"
#include "api/server/connection_memory.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "support/emergency_heap.hpp"
#include "support/log.hpp"
#include "support/memory_watch.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

std::string stakeRequest(std::string_view address) {
  const std::string body =
      R"({"address":")" + std::string(address) + R"(","stakeType":"validator","amount":1000})";
  return "POST /stake HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// A node whose connections may hold `share` bytes between them, on `threads` threads.
class CrowdTest : public testing::Test {
 protected:
  void start(size_t share, unsigned threads = 2) {
    watch_.emplace(ledgers_.budget, log_);
    share_.emplace(ledgers_.budget, share);
    memory_.emplace(ConnectionMemory{*share_, &*watch_});
    server_.emplace(nodeRoutes(ledgers_.registry, ledgers_.budget, &*watch_), log_, threads,
                    &*memory_);
    ASSERT_EQ(server_->listen(0), "");
    server_->runInBackground();
  }
  void TearDown() override { server_.reset(); }

  Logger log_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  pos::Ledgers ledgers_;
  std::optional<MemoryWatch> watch_;
  std::optional<MemoryShare> share_;
  std::optional<ConnectionMemory> memory_;
  std::optional<HttpServer> server_;
};

// Forty heads of 8 KiB that never end hold more than the share: the ones held longest are
// answered 503 in the error frame and closed, and a stake on a fresh connection is served.
TEST_F(CrowdTest, ACrowdOfUnfinishedHeadsMakesRoomForAnHonestStake) {
  start(512 * 1024);
  std::vector<std::unique_ptr<wire::Client>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<wire::Client>(server_->port()));
    ASSERT_TRUE(crowd.back()->send("POST /stake HTTP/1.1\r\nHost: node\r\nX-Pad: " +
                                   std::string(8 * 1024, 'p')));
    ASSERT_TRUE(waitFor([&] { return crowd.back()->sentBytesRead(); }));
  }
  EXPECT_LE(share_->used(), 512u * 1024);
  EXPECT_GT(server_->figures().evicted, 0u);

  wire::Client honest(server_->port());
  ASSERT_TRUE(honest.send(stakeRequest("honest")));
  std::optional<wire::Response> staked = honest.read();
  ASSERT_TRUE(staked);
  EXPECT_EQ(staked->status, 200);
  EXPECT_TRUE(ledgers_.registry.stake("honest"));

  // The first to come were the first to go, each told why.
  std::optional<wire::Response> first = crowd.front()->read();
  ASSERT_TRUE(first) << "the oldest head was not answered";
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "node memory budget exhausted\n");
  EXPECT_EQ(first->header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_EQ(first->header("Access-Control-Allow-Methods").value_or(""), "POST, OPTIONS");
  EXPECT_TRUE(crowd.front()->closedByPeer());
  // Only as many as room needs: the heads that fit in three quarters of the share (about
  // seventeen of 22 KiB each) are still held.
  EXPECT_LE(server_->figures().evicted, 30u);
}

// Connections waiting between requests hold only their fixed cost, and none can be closed for
// room: past what the share holds, a new one is closed at once, and the others go on.
TEST_F(CrowdTest, AConnectionTheShareCannotHoldIsClosedAtOnce) {
  start(16 * kConnectionCost, 1);
  std::vector<std::unique_ptr<wire::Client>> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(std::make_unique<wire::Client>(server_->port()));
  // Every one was either taken or closed at once; those closed were told nothing.
  ASSERT_TRUE(waitFor([&] {
    return server_->figures().refusedAtAccept + connectionCensus().open() == idle.size();
  }));
  const uint64_t refused = server_->figures().refusedAtAccept;
  EXPECT_GT(refused, 0u);
  auto closedNow = [&] {
    size_t closed = 0;
    for (auto& c : idle) {
      char byte;
      const ssize_t n = ::recv(c->fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
    }
    return closed;
  };
  EXPECT_TRUE(waitFor([&] { return closedNow() == refused; })) << closedNow() << " of " << refused;
  const size_t closed = closedNow();
  EXPECT_LT(closed, idle.size()) << "some were held";
  idle.clear();
  ASSERT_TRUE(waitFor([&] { return share_->used() == server_->figures().spare; }));
  wire::Client again(server_->port());
  ASSERT_TRUE(again.send(stakeRequest("again")));
  std::optional<wire::Response> r = again.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Counts the "Stake successful" replies arriving on `fd` until `expected` have, reading as fast
// as the node can write, so that it never has to wait for this reader.
void countStakeReplies(int fd, int expected, std::atomic<int>& counted) {
  static constexpr std::string_view kText = "Stake successful";
  std::string carry;
  std::vector<char> chunk(1 << 20);
  while (counted < expected) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return;
    std::string text = carry + std::string(chunk.data(), static_cast<size_t>(n));
    int found = 0;
    for (size_t at = 0; (at = text.find(kText, at)) != std::string::npos; at += kText.size())
      ++found;
    counted += found;
    carry = text.substr(text.size() - std::min(text.size(), kText.size() - 1));
  }
}

// One thread, one client pipelining re-stakes as fast as it can write them and reading its
// replies as fast as they come: another client's stake is answered while most of the pipeline
// is still to be served, not after it.
TEST_F(CrowdTest, APipelinedClientLetsAnotherConnectionOnItsThreadGoOn) {
  start(MemoryBudget::kUnlimited, 1);
  constexpr int kPipelined = 100000;
  wire::Client other(server_->port()), piper(server_->port(), 30);
  const std::string one = stakeRequest("piper");
  std::string all;
  for (int i = 0; i < kPipelined; ++i) all += one;
  std::atomic<int> answered{0};
  std::thread writer([&] { EXPECT_TRUE(piper.send(all)); });
  std::thread reader([&] { countStakeReplies(piper.fd(), kPipelined, answered); });
  ASSERT_TRUE(waitFor([&] { return answered > 0; }));
  ASSERT_TRUE(other.send(stakeRequest("other")));
  std::optional<wire::Response> r = other.read();
  const int before = answered.load();
  writer.join();
  reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(answered.load(), kPipelined);
  // Answered after a turn or two of the pipeline's (a few hundred here), not after most of it.
  EXPECT_LT(before, kPipelined / 10) << "the other client waited for the pipeline";
}

// A pipeline of small requests gives way after a turn of requests, not only after a turn of
// bytes. The one serving thread is held inside the first of a batch of small requests until
// another connection's request has reached the node; that request is then served within a turn
// or two of the batch (turns of 16), though the whole batch is far fewer bytes than a turn.
TEST(TurnTest, APipelineOfSmallRequestsGivesWayAfterATurnOfRequests) {
  constexpr int kBatch = 256;
  std::promise<void> entered, gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex orderMu;
  std::vector<std::string> order;  // the query of each "/mark", as served
  std::vector<Route> routes;
  routes.push_back(Route{"/hold", {"GET"}, [&](ResponseWriter&, Request&) -> Awaitable<void> {
                           entered.set_value();
                           opened.wait();
                           co_return;
                         }});
  routes.push_back(Route{"/mark", {"GET"}, [&](ResponseWriter&, Request& r) -> Awaitable<void> {
                           std::lock_guard lock(orderMu);
                           order.emplace_back(r.rawQuery);
                           co_return;
                         }});
  Logger log{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  HttpServer server(std::move(routes), log, 1);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();
  auto get = [](std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: node\r\n\r\n";
  };

  // Served once, so that it waits on the serving thread for its next request.
  wire::Client other(server.port()), piper(server.port());
  ASSERT_TRUE(other.send(get("/mark?warm")));
  ASSERT_TRUE(other.read());
  std::string batch = get("/hold");
  for (int i = 0; i < kBatch; ++i) batch += get("/mark?piped");
  ASSERT_TRUE(piper.send(batch));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(other.send(get("/mark?other")));
  // Its bytes are in the node's kernel (acknowledged) before the thread goes on.
  ASSERT_TRUE(waitFor([&] {
    int unsent = 0;
    return ::ioctl(other.fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
  }));
  gate.set_value();

  for (int i = 0; i <= kBatch; ++i) ASSERT_TRUE(piper.read()) << "reply " << i;
  std::optional<wire::Response> r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(orderMu);
  ASSERT_EQ(order.size(), kBatch + 2u);
  const auto at = std::find(order.begin(), order.end(), "other");
  ASSERT_NE(at, order.end());
  // "warm" first, then the batch's requests served before "other": a turn or two of them here
  // (31), all of them were turns counted in bytes alone.
  EXPECT_LT(at - order.begin() - 1, kBatch / 4) << "the other client waited for the batch";
}

// Every allocation the system refuses, from the middle of a request on: the request goes on
// from the emergency heap, the stake it asks for is refused as at the budget, and once the
// system answers again the node serves as before, its state exact.
TEST_F(CrowdTest, RefusedAllocationsEndNothingAndTheNodeServesAgain) {
  ASSERT_TRUE(EmergencyHeap::kInstalled);
  ASSERT_TRUE(EmergencyHeap::reserve());
  start(MemoryBudget::kUnlimited);
  const std::string request = stakeRequest("during");
  wire::Client client(server_->port());
  ASSERT_TRUE(client.send(request.substr(0, 10)));
  ASSERT_TRUE(waitFor([&] { return client.sentBytesRead(); }));
  const uint64_t served = EmergencyHeap::served();
  EmergencyHeap::refuseSystemForTesting(true);
  // Waiting for the rest of the head takes memory the system now refuses.
  ASSERT_TRUE(client.send(request.substr(10, 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.send(request.substr(30)));
  std::optional<wire::Response> refused = client.read();
  EmergencyHeap::refuseSystemForTesting(false);
  EXPECT_GT(EmergencyHeap::served(), served) << "the request went on from the emergency heap";
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "node memory budget exhausted\n");
  EXPECT_FALSE(ledgers_.registry.stake("during"));

  ASSERT_TRUE(waitFor([] { return !EmergencyHeap::isShort(); }));
  wire::Client after(server_->port());
  ASSERT_TRUE(after.send(stakeRequest("after")));
  std::optional<wire::Response> staked = after.read();
  ASSERT_TRUE(staked);
  EXPECT_EQ(staked->status, 200);
  EXPECT_TRUE(ledgers_.registry.stake("after"));
  EXPECT_EQ(ledgers_.registry.stakeCount(), 1u);
}

}  // namespace
}  // namespace vedur::api
