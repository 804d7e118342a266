// The pools behind a connection's memory: slots that never overlap and are reused, blocks that
// go back to the system once empty, and the census that asks for memory back after a burst.

#include "api/server/buffer_pool.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// Resident pages of the block holding `slot` (blocks are 16 KiB, aligned to their size).
size_t residentPages(const void* slot) {
  constexpr size_t kBlock = 16 * 1024;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* block = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(kBlock - 1));
  std::vector<unsigned char> in(kBlock / page);
  if (mincore(block, kBlock, in.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// The block kept for the next connections keeps only the page its first slots use: a burst that
// filled it leaves nothing else resident, and it serves the next burst as before.
TEST(SlotPoolTest, TheKeptBlockGivesBackWhatABurstFilled) {
  SlotPool pool(128);
  std::vector<unsigned char*> slots;
  for (int i = 0; i < 300; ++i) {
    slots.push_back(static_cast<unsigned char*>(pool.allocate()));
    std::memset(slots.back(), 0xab, pool.slotSize());
  }
  unsigned char* first = slots.front();
  ASSERT_EQ(residentPages(first), 4u);
  for (unsigned char* s : slots) pool.deallocate(s);
  ASSERT_EQ(pool.blocks(), 1u);
  // Only the kept block is still mapped; the others read as unmapped (SIZE_MAX).
  size_t resident = SIZE_MAX;
  for (unsigned char* s : slots) resident = std::min(resident, residentPages(s));
  EXPECT_LE(resident, 1u);

  for (unsigned char*& s : slots) {
    s = static_cast<unsigned char*>(pool.allocate());
    std::memset(s, 0xcd, pool.slotSize());
  }
  for (unsigned char* s : slots) {
    ASSERT_TRUE(std::all_of(s, s + pool.slotSize(), [](unsigned char b) { return b == 0xcd; }));
  }
  for (unsigned char* s : slots) pool.deallocate(s);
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
  // At 2,500, 1,250, 625, 312, 156, 78, 39, 19, 9 and 4 open: the last connections give back
  // too.
  EXPECT_EQ(census.trims(), 10u);

  // After the burst, small ups and downs cost nothing again.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 200; ++i) census.opened();
    for (int i = 0; i < 200; ++i) census.closed();
  }
  EXPECT_EQ(census.trims(), 10u);
}

}  // namespace
}  // namespace vedur::api
