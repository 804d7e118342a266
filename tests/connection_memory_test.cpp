// What connections hold, counted in steps as the connection counts it: a first allowance free,
// then every byte within the connections' share and the node's budget, both at once or neither,
// and everything given back at the end.

#include "api/server/connection_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_budget.hpp"

namespace vedur::api {
namespace {

constexpr size_t kFree = HeldMemory::kUncountedBytes;

TEST(ConnectionMemoryTest, GrowthIsCountedWithinTheShareAndTheBudget) {
  // The budget has 3000 bytes left once the state's 7000 are counted; the share allows 2000.
  MemoryBudget budget(10000);
  ASSERT_TRUE(budget.tryTake(7000));
  MemoryShare share(budget, 2000);
  ConnectionMemory memory{share};
  HeldMemory a, b;
  a.begin(&memory, 0);
  b.begin(&memory, kFree + 4000);  // its reused buffers came large: that much stays free

  enum Op { kTry, kAnyway, kSettle, kEnd };
  struct Step {
    const char* name;
    HeldMemory* who;
    Op op;
    size_t held;
    bool ok;
    size_t counted;    // by `who` afterwards
    size_t shareUsed;  // by both
  };
  const std::vector<Step> steps = {
      {"within the allowance", &a, kTry, kFree, true, 0, 0},
      {"one byte past it", &a, kTry, kFree + 1, true, 1, 1},
      {"the share exactly", &a, kTry, kFree + 2000, true, 2000, 2000},
      {"one byte past the share", &a, kTry, kFree + 2001, false, 2000, 2000},
      {"another connection finds no room", &b, kTry, kFree + 4001, false, 0, 2000},
      {"what it started with is free", &b, kTry, kFree + 4000, true, 0, 2000},
      {"freed storage goes back", &a, kSettle, kFree + 500, true, 500, 500},
      {"then the other fits", &b, kTry, kFree + 5500, true, 1500, 2000},
      {"a reply is counted whatever the limits", &a, kAnyway, kFree + 1500, true, 1500, 3000},
      {"which leaves no room past the share", &b, kTry, kFree + 5501, false, 1500, 3000},
      {"the end gives everything back", &a, kEnd, 0, true, 0, 1500},
      {"and the other's too", &b, kEnd, 0, true, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bool ok = true;
    switch (s.op) {
      case kTry:
        ok = s.who->tryHold(s.held);
        break;
      case kAnyway:
        s.who->holdAnyway(s.held);
        break;
      case kSettle:
        s.who->settle(s.held);
        break;
      case kEnd:
        s.who->end();
        break;
    }
    EXPECT_EQ(ok, s.ok);
    EXPECT_EQ(s.who->counted(), s.counted);
    EXPECT_EQ(share.used(), s.shareUsed);
    EXPECT_EQ(budget.used(), 7000 + s.shareUsed);
  }
}

// The budget is tighter than the share: a refusal there takes nothing from the share either.
TEST(ConnectionMemoryTest, RefusedByTheBudgetCountsNothingInTheShare) {
  MemoryBudget budget(1000);
  MemoryShare share(budget, 5000);
  ConnectionMemory memory{share};
  HeldMemory held;
  held.begin(&memory, 0);
  EXPECT_FALSE(held.tryHold(kFree + 1001));
  EXPECT_EQ(share.used(), 0u);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(held.tryHold(kFree + 1000));
  EXPECT_EQ(share.used(), 1000u);
  budget.simulateOutOfMemory(true);
  EXPECT_FALSE(held.tryHold(kFree + 1001));
  held.holdAnyway(kFree + 3000);  // out of memory: not counted, and not given back later
  EXPECT_EQ(held.counted(), 1000u);
  budget.simulateOutOfMemory(false);
  held.end();
  EXPECT_EQ(share.used(), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

// The reserve is taken from the budget when the share is made: however full the state then makes
// the budget, the connections still have it; past it they compete with the state again.
TEST(ConnectionMemoryTest, TheReserveStaysForConnectionsWhenTheStateFillsTheBudget) {
  MemoryBudget budget(10000);
  {
    MemoryShare share(budget, 2000, 500);
    EXPECT_EQ(share.reserved(), 500u);
    EXPECT_EQ(budget.used(), 500u);
    ASSERT_TRUE(budget.tryTake(9500));  // the state takes everything left
    ConnectionMemory memory{share};
    HeldMemory held;
    held.begin(&memory, 0);
    EXPECT_TRUE(held.tryHold(kFree + 500));
    EXPECT_FALSE(held.tryHold(kFree + 501));
    EXPECT_EQ(budget.used(), 10000u);
    budget.give(1000);  // the state frees some: the share grows past its reserve
    EXPECT_TRUE(held.tryHold(kFree + 1200));
    EXPECT_EQ(budget.used(), 8500u + 500 + 700);
    held.settle(kFree + 100);  // back within the reserve: the budget gets its part back
    EXPECT_EQ(budget.used(), 8500u + 500);
    EXPECT_EQ(share.used(), 100u);
    held.end();
    budget.give(8500);
  }
  // A share gives its reserve back when it goes.
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace vedur::api
