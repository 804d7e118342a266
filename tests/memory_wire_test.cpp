// What clients make the node hold while it serves them, over a real socket: request heads that
// grow and text values of any length are counted in the node's budget within the connections'
// share, refused with 503 in the error frame once they would pass it, and given back when their
// connections close. The share here is small, so a few hundred KiB show what megabytes would on
// a node.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "api/server/connection_memory.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "log_lines.hpp"
#include "support/log.hpp"
#include "support/memory_watch.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

const std::string kStakeC = R"({"address":"C","stakeType":"validator","amount":1000})";

std::string stakeRequest(std::string_view body, std::string_view extra = {}) {
  return "POST /stake HTTP/1.1\r\nHost: node\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A node whose connections may hold `share` bytes between them, logging to a file of its own.
class MemoryWireTest : public testing::Test {
 protected:
  void start(size_t share) {
    logFile_ = std::tmpfile();
    ASSERT_NE(logFile_, nullptr);
    log_.emplace(fileno(logFile_));
    watch_.emplace(ledgers_.budget, *log_);
    share_.emplace(ledgers_.budget, share);
    memory_.emplace(ConnectionMemory{*share_, &*watch_});
    server_.emplace(nodeRoutes(ledgers_.registry, ledgers_.budget, &*watch_), *log_, 2, &*memory_);
    ASSERT_EQ(server_->listen(0), "");
    server_->runInBackground();
  }
  void TearDown() override {
    server_.reset();
    if (logFile_ != nullptr) std::fclose(logFile_);
  }

  std::string logText() {
    std::fflush(logFile_);
    return readAll(open(("/proc/self/fd/" + std::to_string(fileno(logFile_))).c_str(), O_RDONLY));
  }

  // Waits for the server to give back what closed connections held: an event, not a speed, so
  // the wait is long and ends as soon as it happens.
  // Until then the share holds only the fixed cost of the `open` connections left, besides
  // what the serving threads took in blocks and keep for the next requests.
  size_t connectionsHold() { return share_->used() - server_->figures().spare; }
  bool shareEmptied(size_t open) {
    for (int i = 0; i < 1000 && connectionsHold() != open * kConnectionCost; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connectionsHold() == open * kConnectionCost;
  }
  // What the state holds of the budget: everything but the share.
  size_t stateHolds() { return ledgers_.budget.used() - share_->used(); }

  static void waitUntilRead(const wire::Client& c) {
    for (int i = 0; i < 1000 && !c.sentBytesRead(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  static void expectNoRoomFrame(const wire::Response& r) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "node memory budget exhausted\n");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods").value_or(""), "POST, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers").value_or(""), "Content-Type");
    EXPECT_EQ(r.header("Connection").value_or(""), "close");
  }

  pos::Ledgers ledgers_;
  std::FILE* logFile_ = nullptr;
  std::optional<Logger> log_;
  std::optional<MemoryWatch> watch_;
  std::optional<MemoryShare> share_;
  std::optional<ConnectionMemory> memory_;
  std::optional<HttpServer> server_;
};

// One connection holds a large head within the share; a second one grows its head past what is
// left and is answered 503 and closed, while the first and a small request go on.
TEST_F(MemoryWireTest, HeadGrowingPastTheShareIsRefusedAndItsBytesGiveBack) {
  start(1 << 20);
  wire::Client early(server_->port());
  ASSERT_TRUE(early.send(stakeRequest(kStakeC)));
  ASSERT_EQ(early.read()->status, 200);
  const size_t before = stateHolds();
  EXPECT_TRUE(shareEmptied(1)) << "an idle connection costs its fixed cost alone";

  const std::string holderStart = "POST /stake HTTP/1.1\r\nHost: node\r\nX-Pad: ";
  wire::Client holder(server_->port());
  ASSERT_TRUE(holder.send(holderStart + std::string(200 * 1024, 'h')));
  waitUntilRead(holder);
  EXPECT_GT(connectionsHold(), 200u * 1024) << "every byte of the head is counted";
  EXPECT_EQ(stateHolds(), before) << "and counted in the budget";

  wire::Client grower(server_->port());
  (void)grower.send("POST /stake HTTP/1.1\r\nHost: node\r\nX-Pad: " + std::string(1 << 20, 'g'));
  std::optional<wire::Response> refused = grower.read();
  ASSERT_TRUE(refused);
  expectNoRoomFrame(*refused);
  EXPECT_TRUE(grower.closedByPeer());
  EXPECT_LE(share_->used(), 1u << 20);

  // A small request goes through meanwhile, and so does the first large head once whole.
  ASSERT_TRUE(early.send(stakeRequest(kStakeC)));
  std::optional<wire::Response> small = early.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  ASSERT_TRUE(holder.send("\r\n" + stakeRequest(kStakeC).substr(34)));
  std::optional<wire::Response> large = holder.read();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body, "Stake successful");

  const std::string log = logText();
  EXPECT_NE(log.find("memory budget exhausted: refusing a request whose head or body grows"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("a fixed limit"), std::string::npos) << log;

  holder.shutdownWrite();
  EXPECT_FALSE(holder.read());
  EXPECT_TRUE(shareEmptied(1));
  EXPECT_EQ(stateHolds(), before) << "the state is where it was";
}

// A text value is counted as it is bound: one that cannot fit is refused with the same 503 and
// changes nothing; one that fits is staked whatever its length.
TEST_F(MemoryWireTest, LongValueIsRefusedWholeAndOneThatFitsIsStaked) {
  start(1 << 20);
  const size_t before = stateHolds();
  {
    wire::Client client(server_->port());
    const std::string head = R"({"address":")";
    const std::string tail = R"(","stakeType":"validator","amount":1000})";
    const size_t length = size_t{4} << 20;
    (void)client.send("POST /stake HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                      std::to_string(head.size() + length + tail.size()) + "\r\n\r\n" + head +
                      std::string(size_t{3} << 19, 'a'));
    std::optional<wire::Response> r = client.read();
    ASSERT_TRUE(r);
    expectNoRoomFrame(*r);
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_EQ(ledgers_.registry.stakeCount(), 0u);
  EXPECT_TRUE(shareEmptied(0));
  EXPECT_EQ(stateHolds(), before);
  EXPECT_NE(logText().find("refusing a request whose text value is longer than the room left"),
            std::string::npos);

  const std::string address(200 * 1024, 'b');
  wire::Client client(server_->port());
  ASSERT_TRUE(client.send(
      stakeRequest(R"({"address":")" + address + R"(","stakeType":"validator","amount":1000})")));
  std::optional<wire::Response> r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(ledgers_.registry.stake(address));
}

}  // namespace
}  // namespace vedur::api
