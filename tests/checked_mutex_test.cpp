// The registry's lock: mutual exclusion, and the check that lets a section which must run under
// it refuse to run without it.

#include "support/checked_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vedur {
namespace {

TEST(CheckedMutexTest, ExcludesAndCountsExactlyAcrossThreads) {
  CheckedMutex mu;
  uint64_t count = 0;  // plain on purpose: only the lock keeps it exact
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200000; ++i) {
        std::lock_guard lock(mu);
        ++count;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 800000u);
}

TEST(CheckedMutexTest, OnlyTheHolderPassesTheCheck) {
  CheckedMutex mu;
  EXPECT_THROW(mu.assertHeld(), std::logic_error);
  {
    std::unique_lock lock(mu);
    EXPECT_NO_THROW(mu.assertHeld());
    // Held, but by someone else: the check is about the caller, not about the lock.
    bool threwElsewhere = false;
    std::thread([&] {
      try {
        mu.assertHeld();
      } catch (const std::logic_error&) {
        threwElsewhere = true;
      }
    }).join();
    EXPECT_TRUE(threwElsewhere);
    lock.unlock();
    EXPECT_THROW(mu.assertHeld(), std::logic_error);
    ASSERT_TRUE(mu.try_lock());
    EXPECT_NO_THROW(mu.assertHeld());
    mu.unlock();
  }
  EXPECT_THROW(mu.assertHeld(), std::logic_error);
}

}  // namespace
}  // namespace vedur
