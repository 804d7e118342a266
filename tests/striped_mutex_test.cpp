// The registry's striped lock: which stripes a section holds, and the order they must be taken in,
// checked in every build so that a section breaking the order fails at once rather than
// deadlocking on the day two threads meet in it.

#include "support/striped_mutex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace vedur {
namespace {

// An id in stripe `s`: stripes cover 64 consecutive ids each, round-robin.
constexpr uint32_t inStripe(uint32_t s, uint32_t round = 0) {
  return (round * StripedMutex::kStripes + s) * 64;
}

bool heldHere(const StripedMutex& m, uint32_t id) {
  try {
    m.assertHeld(id);
    return true;
  } catch (const std::logic_error&) {
    return false;
  }
}

// Two ids in either order, in one stripe or two, are held together and let go together.
TEST(StripedMutexTest, APairHoldsBothStripesWhicheverIdComesFirst) {
  struct Case {
    const char* name;
    uint32_t a, b;
  };
  for (const Case& c :
       {Case{"OneId", inStripe(3), inStripe(3)}, Case{"OneStripe", inStripe(3), inStripe(3) + 63},
        Case{"SameStripeAnotherRound", inStripe(3), inStripe(3, 1)},
        Case{"Ascending", inStripe(2), inStripe(9)}, Case{"Descending", inStripe(9), inStripe(2)},
        Case{"DescendingAcrossRounds", inStripe(31), inStripe(0, 2)}}) {
    SCOPED_TRACE(c.name);
    StripedMutex m;
    {
      StripedMutex::Pair pair;
      ASSERT_NO_THROW(pair.lock(m, c.a, c.b));
      EXPECT_TRUE(heldHere(m, c.a));
      EXPECT_TRUE(heldHere(m, c.b));
      EXPECT_TRUE(pair.covers(m, c.a) && pair.covers(m, c.b));
      EXPECT_FALSE(pair.covers(m, inStripe(20)));
      // Another thread can tell it is not the holder.
      bool elsewhere = true;
      std::thread([&] { elsewhere = heldHere(m, c.a); }).join();
      EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(heldHere(m, c.a));
    EXPECT_FALSE(heldHere(m, c.b));
    // Let go whole: every stripe can be taken again.
    EXPECT_NO_THROW(StripedMutex::All{m});
  }
}

// Holding stripe 5, a thread may take only stripes above it; anything at or below is refused
// before it waits, and leaves what was held as it was. Without the check, the first refused case
// would go ahead and fail here; the later ones (the same stripe again, every stripe) would wait on
// the thread's own lock, so they come after it and are reached only while the check works.
TEST(StripedMutexTest, StripesOutOfOrderAreRefusedInEveryBuild) {
  struct Case {
    const char* name;
    uint32_t a, b;
    bool allowed;
  };
  for (const Case& c : {Case{"Below", inStripe(3), inStripe(3), false},
                        Case{"OneAboveOneBelow", inStripe(7), inStripe(2), false},
                        Case{"Above", inStripe(6), inStripe(30), true},
                        Case{"TheSameStripe", inStripe(5) + 1, inStripe(5) + 1, false}}) {
    SCOPED_TRACE(c.name);
    StripedMutex m;
    StripedMutex::Pair outer;
    outer.lock(m, inStripe(5), inStripe(5));
    StripedMutex::Pair inner;
    if (c.allowed) {
      ASSERT_NO_THROW(inner.lock(m, c.a, c.b));
      EXPECT_TRUE(heldHere(m, c.a) && heldHere(m, c.b));
    } else {
      ASSERT_THROW(inner.lock(m, c.a, c.b), std::logic_error);
      // Whatever the refused pair took before the refusal goes with it.
      inner.unlock();
      EXPECT_FALSE(heldHere(m, inStripe(2)) || heldHere(m, inStripe(3)) ||
                   heldHere(m, inStripe(7)));
    }
    EXPECT_TRUE(heldHere(m, inStripe(5)));
    // The whole state cannot be taken by a thread holding any of it.
    ASSERT_THROW(StripedMutex::All{m}, std::logic_error);
    EXPECT_FALSE(heldHere(m, inStripe(0)));
  }
}

// Holding every stripe, then none: the order starts afresh, and a second set is not the first.
TEST(StripedMutexTest, TheOrderIsPerSetAndStartsAfreshOnceAllIsLetGo) {
  StripedMutex m, other;
  {
    // What follows would wait on this thread's own lock were the order not checked at all, so
    // that is made sure of first, where it cannot wait.
    StripedMutex::Pair high, low;
    high.lock(m, inStripe(9), inStripe(9));
    ASSERT_THROW(low.lock(m, inStripe(1), inStripe(1)), std::logic_error);
  }
  {
    const StripedMutex::All all(m);
    EXPECT_NO_THROW(m.assertAllHeld());
    StripedMutex::Pair pair;
    EXPECT_THROW(pair.lock(m, inStripe(31), inStripe(31)), std::logic_error);
  }
  EXPECT_THROW(m.assertAllHeld(), std::logic_error);
  StripedMutex::Pair high;
  high.lock(m, inStripe(31), inStripe(31));
  // Another set's stripes are no part of this order.
  StripedMutex::Pair elsewhere;
  EXPECT_NO_THROW(elsewhere.lock(other, inStripe(0), inStripe(0)));
  EXPECT_FALSE(elsewhere.covers(m, inStripe(0)));
  elsewhere.unlock();
  high.unlock();
  StripedMutex::Pair low;
  EXPECT_NO_THROW(low.lock(m, inStripe(0), inStripe(1)));
}

}  // namespace
}  // namespace vedur
