// What connections hold, counted as the connections count it: every byte of a request in
// progress within the connections' share and the node's budget, taken by each thread in blocks,
// and the requests charged most closed first when room runs short.

#include "api/server/connection_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_budget.hpp"

namespace vedur::api {
namespace {

constexpr size_t kBase = kRequestCost;

TEST(ConnectionMemoryTest, EveryByteIsChargedWithinTheShareAndTheBudget) {
  // The budget has 30000 bytes left once the state's 70000 are counted; the share allows 20000.
  MemoryBudget budget(100000);
  ASSERT_TRUE(budget.tryTake(70000));
  MemoryShare share(budget, 20000);
  ThreadShare thread(share, 4096);
  RequestCharge a, b;

  enum Op { kBegin, kTry, kAnyway, kLower, kEnd, kForgive };
  struct Step {
    const char* name;
    RequestCharge* who;
    Op op;
    size_t held;
    bool ok;
    size_t charged;  // `who`'s afterwards
  };
  const std::vector<Step> steps = {
      {"a request's records and buffers from its first byte", &a, kBegin, 1000, true, kBase + 1000},
      {"growth", &a, kTry, 8000, true, kBase + 8000},
      {"to the last byte of the share", &a, kTry, 20000 - kBase, true, 20000},
      {"one byte past it", &a, kTry, 20001 - kBase, false, 20000},
      {"another request finds no room to begin", &b, kBegin, 0, false, 0},
      {"freed storage goes back", &a, kLower, 5000, true, kBase + 5000},
      {"then the other begins", &b, kBegin, 100, true, kBase + 100},
      {"a reply is counted whatever the limits", &b, kAnyway, 20000, true, kBase + 20000},
      {"which leaves no room for growth", &a, kTry, 5001, false, kBase + 5000},
      {"a closed request gives back at once", &b, kForgive, 0, true, 0},
      {"and charges nothing more", &b, kTry, 1, false, 0},
      {"the end gives everything back", &a, kEnd, 0, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bool ok = true;
    switch (s.op) {
      case kBegin:
        ok = s.who->begin(thread, s.held);
        break;
      case kTry:
        ok = s.who->tryRaise(s.held);
        break;
      case kAnyway:
        s.who->raiseAnyway(s.held);
        break;
      case kLower:
        s.who->lowerTo(s.held);
        break;
      case kEnd:
        s.who->end();
        break;
      case kForgive:
        s.who->forgive();
        break;
    }
    EXPECT_EQ(ok, s.ok);
    EXPECT_EQ(s.who->charged(), s.charged);
    // Whatever the thread took and has not handed out, the share and the budget agree.
    EXPECT_EQ(share.used(), a.charged() + b.charged() + thread.spare());
    EXPECT_EQ(budget.used(), 70000 + share.used());
  }
  thread.giveBackSpare();
  EXPECT_EQ(share.used(), 0u);
  EXPECT_EQ(budget.used(), 70000u);
}

// Blocks keep the share's lock off the common path; what a thread does not need goes back.
TEST(ConnectionMemoryTest, ThreadsTakeBlocksAndKeepAtMostTwo) {
  MemoryBudget budget;
  MemoryShare share(budget, 1 << 20);
  ThreadShare thread(share, 4096);
  ASSERT_TRUE(thread.tryTake(100));
  EXPECT_EQ(share.used(), 4096u) << "one block for a small charge";
  EXPECT_EQ(thread.spare(), 3996u);
  ASSERT_TRUE(thread.tryTake(3996));
  EXPECT_EQ(share.used(), 4096u) << "handed out from the block, the share untouched";
  ASSERT_TRUE(thread.tryTake(10000));
  EXPECT_EQ(share.used(), 4096u + 12288u) << "whole blocks for a larger one";
  thread.give(14096);
  EXPECT_LE(thread.spare(), 2 * 4096u);
  EXPECT_EQ(share.used(), thread.spare());
  // Another thread of a small share still gets its last bytes, which a block would not fit.
  MemoryShare small(budget, 6000);
  ThreadShare first(small, 4096), second(small, 4096);
  ASSERT_TRUE(first.tryTake(4096));
  EXPECT_TRUE(second.tryTake(1904));
  EXPECT_FALSE(second.tryTake(1));
}

// The reserve is taken from the budget when the share is made: however full the state then makes
// the budget, the connections still have it; past it they compete with the state again.
TEST(ConnectionMemoryTest, TheReserveStaysForConnectionsWhenTheStateFillsTheBudget) {
  MemoryBudget budget(100000);
  {
    MemoryShare share(budget, 20000, 5000 + kBase);
    EXPECT_EQ(budget.used(), 5000u + kBase);
    ASSERT_TRUE(budget.tryTake(95000 - kBase));  // the state takes everything left
    EXPECT_EQ(share.room(), 5000u + kBase);
    ThreadShare thread(share, 1024);
    RequestCharge charge;
    ASSERT_TRUE(charge.begin(thread, 0));
    EXPECT_TRUE(charge.tryRaise(5000));
    EXPECT_FALSE(charge.tryRaise(5001));
    budget.give(10000);  // the state frees some: the share grows past its reserve
    EXPECT_TRUE(charge.tryRaise(12000));
    charge.end();
    thread.giveBackSpare();
    EXPECT_EQ(budget.used(), 90000u) << "the state's and the reserve";
    budget.give(90000 - (5000 + kBase));
  }
  // A share gives its reserve back when it goes.
  EXPECT_EQ(budget.used(), 0u);
}

// With the budget out of memory, connections still have their reserve and nothing past it.
TEST(ConnectionMemoryTest, OnlyTheReserveIsLeftWhileTheBudgetIsOutOfMemory) {
  MemoryBudget budget(100000);
  MemoryShare share(budget, 20000, 10000);
  ThreadShare thread(share, 1024);
  budget.simulateOutOfMemory(true);
  EXPECT_EQ(share.room(), 10000u) << "the reserve is still the connections'";
  RequestCharge charge;
  EXPECT_TRUE(charge.begin(thread, 0));
  EXPECT_FALSE(charge.tryRaise(20000));
  budget.simulateOutOfMemory(false);
  charge.end();
}

TEST(ConnectionMemoryTest, PressureBeginsBelowAnEighthAndAsksBackAQuarter) {
  MemoryBudget budget;
  MemoryShare share(budget, 80000);
  int pressed = 0;
  ThreadShare thread(share, 1000);
  thread.onPressure = [&] { ++pressed; };
  ASSERT_TRUE(thread.tryTake(69000));
  EXPECT_EQ(roomWanted(share), 0u) << "11000 of 80000 left";
  EXPECT_EQ(pressed, 0);
  ASSERT_TRUE(thread.tryTake(2000));
  EXPECT_EQ(roomWanted(share), 20000u - 9000u) << "9000 left: back to a quarter";
  EXPECT_EQ(pressed, 1) << "told by the block that made it so";
  EXPECT_FALSE(thread.tryTake(10000));
  EXPECT_EQ(pressed, 2) << "and by a refusal";
}

class FakeConnection final : public Evictable {
 public:
  FakeConnection(std::string name, size_t charged, std::vector<std::string>& closed)
      : name_(std::move(name)), charged_(charged), closed_(closed) {}
  size_t charged() const override { return charged_; }
  void evict() override {
    closed_.push_back(name_);
    charged_ = 0;
  }

 private:
  std::string name_;
  size_t charged_;
  std::vector<std::string>& closed_;
};

TEST(ConnectionMemoryTest, TheRequestsChargedMostAreClosedFirstAndTheOldestAmongEquals) {
  MemoryBudget budget;
  MemoryShare share(budget, MemoryBudget::kUnlimited);
  ConnectionMemory memory{share};
  ConnectionRoom room(memory, 4096);
  std::vector<std::string> closed;
  FakeConnection old8("old 8K", 8000, closed), big("1M", 1000000, closed),
      new8("new 8K", 8000, closed), small("honest", 5000, closed), asking("asking", 9000, closed);
  for (FakeConnection* c : {&old8, &big, &new8, &small, &asking}) room.enlist(*c);
  room.delist(asking);
  room.enlist(asking);  // listed once, however often
  EXPECT_EQ(room.inProgress(), 5u);

  EXPECT_EQ(room.evict(1), 1000000u + kConnectionCost);
  EXPECT_EQ(closed, (std::vector<std::string>{"1M"}));
  // None charged less than `least` is closed, nor the one asking.
  EXPECT_EQ(room.evict(100000, 8000, &asking), 2 * (8000 + kConnectionCost));
  EXPECT_EQ(closed, (std::vector<std::string>{"1M", "old 8K", "new 8K"}));
  EXPECT_EQ(room.inProgress(), 2u);
  EXPECT_EQ(room.evicted(), 3u);
  EXPECT_EQ(room.evict(1, 0, &asking), 5000u + kConnectionCost);
  EXPECT_EQ(room.evict(1, 0, &asking), 0u) << "only the one asking is left";
}

TEST(ConnectionMemoryTest, WaitersAreAllWokenAndLeaveTheList) {
  MemoryBudget budget;
  MemoryShare share(budget, MemoryBudget::kUnlimited);
  ConnectionMemory memory{share};
  ConnectionRoom room(memory, 4096);
  struct Waiter final : ConnectionRoom::Waiter {
    int woken = 0;
    void wake() override { ++woken; }
  } a, b, gone;
  room.addWaiter(a);
  room.addWaiter(gone);
  room.addWaiter(b);
  room.removeWaiter(gone);
  room.wakeWaiters();
  room.wakeWaiters();
  EXPECT_EQ(a.woken, 1);
  EXPECT_EQ(b.woken, 1);
  EXPECT_EQ(gone.woken, 0);
  room.addWaiter(a);
  room.wakeLater();  // from a thread that could not post
  room.wakeIfMissed();
  room.wakeIfMissed();
  EXPECT_EQ(a.woken, 2);
}

}  // namespace
}  // namespace vedur::api
