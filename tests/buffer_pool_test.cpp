// The pools behind a connection's memory: slots that never overlap and are reused, blocks that
// go back to the system once empty, and the census that asks for memory back after a burst.

#include "api/server/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace vedur::api {
namespace {

TEST(SlotPoolTest, SlotsAreDistinctAndBlocksGoBackWhenEmpty) {
  for (size_t size : {24u, 64u, 128u, 1000u}) {
    SCOPED_TRACE(size);
    SlotPool pool(size);
    ASSERT_GE(pool.slotSize(), size);
    // Enough slots for several blocks, each filled with its own byte.
    std::vector<unsigned char*> slots;
    for (int i = 0; i < 2000; ++i) {
      slots.push_back(static_cast<unsigned char*>(pool.allocate()));
      std::memset(slots.back(), i & 0xff, pool.slotSize());
    }
    const size_t mapped = pool.blocks();
    EXPECT_GT(mapped, 1u);
    for (size_t i = 0; i < slots.size(); ++i) {
      const unsigned char* s = slots[i];
      ASSERT_TRUE(
          std::all_of(s, s + pool.slotSize(), [&](unsigned char b) { return b == (i & 0xff); }))
          << "slot " << i << " was written through another";
    }

    // Freed in a scattered order, then taken again: no new block is needed.
    std::mt19937 rng(static_cast<unsigned>(size));
    std::shuffle(slots.begin(), slots.end(), rng);
    for (size_t i = 0; i < slots.size() / 2; ++i) pool.deallocate(slots[i]);
    for (size_t i = 0; i < slots.size() / 2; ++i)
      slots[i] = static_cast<unsigned char*>(pool.allocate());
    EXPECT_EQ(pool.blocks(), mapped);
    std::vector<unsigned char*> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "a slot was handed out twice";

    // All free: one block stays mapped for the next connections, the rest are unmapped.
    for (unsigned char* s : slots) pool.deallocate(s);
    EXPECT_EQ(pool.blocks(), 1u);
    void* again = pool.allocate();
    EXPECT_EQ(pool.blocks(), 1u);
    pool.deallocate(again);
  }
}

TEST(ConnectionCensusTest, GivesMemoryBackOnlyAfterManyClosed) {
  ConnectionCensus census;
  // Small ups and downs: never.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 200; ++i) census.opened();
    for (int i = 0; i < 200; ++i) census.closed();
  }
  EXPECT_EQ(census.trims(), 0u);
  EXPECT_EQ(census.open(), 0);

  // A burst of 5,000 closing gives back in a few steps as the count halves, not once per
  // connection, and the last step comes once the count has fallen far enough below the peak.
  for (int i = 0; i < 5000; ++i) census.opened();
  for (int i = 0; i < 2499; ++i) census.closed();
  EXPECT_EQ(census.trims(), 0u);
  census.closed();
  EXPECT_EQ(census.trims(), 1u);
  for (int i = 0; i < 2500; ++i) census.closed();
  EXPECT_EQ(census.trims(), 5u);  // at 2,500, 1,250, 625, 312 and 0 open
}

}  // namespace
}  // namespace vedur::api
