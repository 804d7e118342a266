// What the node does when memory runs out at any moment: every heap allocation of the threads
// under test can be made to fail, one at a time, while the test's own thread allocates freely.
// A claim must then either reach its client whole, the records leaving the ledger, or leave
// every record for the next claim; and no thread may die of the failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server/endpoints.hpp"
#include "api/server/rewards_json.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "consensus/pos/reward_task.hpp"
#include "ledgers.hpp"
#include "support/emergency_heap.hpp"
#include "support/log.hpp"
#include "token/token.hpp"
#include "wire_client.hpp"

namespace {

// Allocations left before one fails, on threads other than the tester's; negative: none fails.
std::atomic<long> allocationsBeforeFailure{-1};
std::atomic<bool> failureMade{false};
std::atomic<std::thread::id> tester;

// Fails the allocation it is asked about, through the allocator's seam for tests; on the
// tester's own thread, never.
bool failThisAllocation() noexcept {
  return allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0 &&
         std::this_thread::get_id() != tester.load(std::memory_order_relaxed) &&
         allocationsBeforeFailure.fetch_sub(1) == 0 && (failureMade = true);
}

}  // namespace

namespace vedur::api {
namespace {

// The allocation after `allocations` more, on any thread but this one, fails.
void failAllocationAfter(long allocations) {
  tester = std::this_thread::get_id();
  failureMade = false;
  allocationsBeforeFailure = allocations;
  EmergencyHeap::setFailureHookForTesting(&failThisAllocation);
}

// Stops failing; true when the failure was made.
bool stopFailing() {
  allocationsBeforeFailure = -1;
  EmergencyHeap::setFailureHookForTesting(nullptr);
  return failureMade.load();
}

// A node of its own for each attempt: a failure may leave a serving thread's caches in any
// state, and each attempt should meet the allocations of a first claim on a fresh node.
class Node {
 public:
  explicit Node(Logger& log) : server_(nodeRoutes(ledgers_.registry, ledgers_.budget), log, 2) {
    EXPECT_EQ(server_.listen(0), "");
    server_.runInBackground();
    // Answered once the server has started its threads, which allocate as they start.
    EXPECT_TRUE(send("OPTIONS /claim-rewards HTTP/1.1\r\nHost: node\r\n\r\n"));
  }

  pos::Registry& registry() { return ledgers_.registry; }
  token::Token& token() { return *ledgers_.token; }
  uint16_t port() const { return server_.port(); }

  // With `smallWindow` the client takes the reply a little at a time, so that a long one is
  // written in many turns, each waiting for the socket.
  std::optional<wire::Response> send(const std::string& request, bool smallWindow = false) {
    wire::Client client;
    if (smallWindow) {
      int bytes = 4096;
      ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (!client.connect(port()) || !client.send(request)) return std::nullopt;
    return client.read();
  }

 private:
  pos::Ledgers ledgers_;
  HttpServer server_;
};

int devNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// A claim is delivered whole or not made. The first attempt fails the node's first allocation
// on any of its threads after the claim is sent, the next its second, and so on, until a claim
// meets no failure: every step of the claim, from accepting its connection to its reply's last
// piece, has then failed once. After each attempt an ordinary claim must find exactly the
// records the failed one did not deliver.
TEST(OutOfMemoryTest, AClaimIsDeliveredWholeOrLeavesEveryRecord) {
  struct Case {
    const char* name;
    std::string holder;
    int delegations;
    const char* version;
  };
  // The reply fits one write; the reply is chunked and made in several pieces; the same for a
  // client that knows no chunks and reads to the end of the connection.
  const std::string angles(255, '<');
  for (const Case& c :
       {Case{"WithLength", "A", 1, "HTTP/1.1"}, Case{"Chunked", angles, 40, "HTTP/1.1"},
        Case{"UntilClose", angles, 40, "HTTP/1.0"}}) {
    SCOPED_TRACE(c.name);
    std::string target;
    for (char ch : c.holder) target += ch == '<' ? "%3C" : std::string(1, ch);
    const std::string claim =
        "GET /claim-rewards?address=" + target + " " + c.version + "\r\nHost: node\r\n\r\n";
    int failures = 0;
    long step = 0;
    for (;; ++step) {
      ASSERT_LT(step, 2000) << "a claim that never ends without a failure";
      Logger log(devNull());
      Node node(log);
      ASSERT_TRUE(node.registry().StakeTokens("V", "", 1'000'000, "validator").ok());
      for (int i = 0; i < c.delegations; ++i)
        ASSERT_TRUE(node.registry().StakeTokens(c.holder, "V", 1'000'000, "delegator").ok());
      (void)node.registry().DistributeRewards(1, node.token());
      std::vector<pos::Reward> mine;
      for (const pos::Reward& r : node.registry().rewards())
        if (r.Address == c.holder) mine.push_back(r);
      ASSERT_EQ(mine.size(), static_cast<size_t>(c.delegations));
      std::string records;
      appendRewardsJson(records, mine);

      failAllocationAfter(step);
      std::optional<wire::Response> first = node.send(claim, true);
      const bool failed = stopFailing();
      const bool delivered = first && first->status == 200 && first->body == records;
      std::optional<wire::Response> next = node.send(claim);
      ASSERT_TRUE(next) << "step " << step;
      if (delivered) {
        EXPECT_EQ(next->status, 400) << "step " << step << ": records delivered twice";
        EXPECT_EQ(next->body, "no rewards available\n");
      } else {
        EXPECT_EQ(next->status, 200) << "step " << step << ": records lost";
        EXPECT_EQ(next->body, records) << "step " << step;
      }
      if (next->status == 200) {
        std::optional<wire::Response> last = node.send(claim);
        ASSERT_TRUE(last) << "step " << step;
        EXPECT_EQ(last->body, "no rewards available\n") << "step " << step;
      }
      if (!failed) {
        EXPECT_TRUE(delivered) << "no failure, and yet no reply";
        break;
      }
      failures += delivered ? 0 : 1;
    }
    EXPECT_GT(failures, 0) << "no failure ever stopped a claim";
    RecordProperty(std::string(c.name) + "Steps", static_cast<int>(step));
  }
}

// The budget's own seam: a claim whose reply cannot have its memory is refused with 503 before it
// holds anything, and the records wait for a claim that finds memory.
TEST(OutOfMemoryTest, AClaimWithNoRoomInTheBudgetIsRefusedAndKeepsItsRecords) {
  Logger log(devNull());
  pos::Ledgers ledgers;
  HttpServer server(nodeRoutes(ledgers.registry, ledgers.budget), log, 2);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();
  ASSERT_TRUE(ledgers.registry.StakeTokens("A", "", 1'000'000, "validator").ok());
  (void)ledgers.registry.DistributeRewards(1, *ledgers.token);
  const std::string claim = "GET /claim-rewards?address=A HTTP/1.1\r\nHost: node\r\n\r\n";
  auto send = [&] {
    wire::Client client(server.port());
    EXPECT_TRUE(client.send(claim));
    return client.read().value_or(wire::Response{});
  };

  ledgers.budget.simulateOutOfMemory(true);
  wire::Response refused = send();
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.body, "node memory budget exhausted\n");
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
  ledgers.budget.simulateOutOfMemory(false);

  wire::Response claimed = send();
  EXPECT_EQ(claimed.status, 200);
  EXPECT_EQ(claimed.body, "[{\"Address\":\"A\",\"Amount\":122,\"Epoch\":1}]\n");
  // What the claim took from the budget is all given back.
  EXPECT_EQ(send().body, "no rewards available\n");
}

// The reward task meets a failure at each of its allocations in turn, its log lines' included:
// it must end normally (a thread that dies of an exception ends the process), having paid
// everything, or, when the failure met the distribution itself, published what it had paid.
TEST(OutOfMemoryTest, TheRewardTaskSurvivesAFailureAnywhere) {
  const std::vector<std::string> payees = {"A", "B", "C"};
  for (long step = 0;; ++step) {
    ASSERT_LT(step, 2000);
    pos::Ledgers ledgers;
    for (const std::string& p : payees)
      ASSERT_TRUE(ledgers.registry.StakeTokens(p, "", 1'000'000, "validator").ok());
    Logger log(devNull());
    failAllocationAfter(step);
    std::thread task([&] {
      pos::RunRewardTask(ledgers.registry, *ledgers.token, log, std::chrono::milliseconds(0));
    });
    task.join();
    const bool failed = stopFailing();
    const std::vector<pos::Reward> paid = ledgers.registry.rewards();
    ASSERT_LE(paid.size(), payees.size()) << "step " << step;
    for (size_t i = 0; i < paid.size(); ++i) EXPECT_EQ(paid[i].Address, payees[i]);
    // The first allocations are the first log line's: dropped, and everything is paid.
    if (step == 0) {
      EXPECT_EQ(paid.size(), payees.size());
    }
    if (!failed) {
      EXPECT_EQ(paid.size(), payees.size());
      break;
    }
  }
}

}  // namespace
}  // namespace vedur::api
