// The array that never moves what it holds: zeroed elements, stable addresses while it grows,
// whole chunks counted against a budget, and every kind of "no room" refused without a change.

#include "support/chunked_array.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace vedur {
namespace {

struct Wide {
  uint64_t a, b, c;
};
using Array = ChunkedArray<Wide>;
constexpr uint32_t kChunk = static_cast<uint32_t>(Array::kChunkSize);

TEST(ChunkedArrayTest, ElementsAreZeroAndStayPutAsTheArrayGrows) {
  Array array;
  EXPECT_EQ(array.peek(0), nullptr);
  ASSERT_TRUE(array.ensure(5));
  EXPECT_EQ(array[5].a + array[5].b + array[5].c, 0u);
  array[5] = Wide{1, 2, 3};
  const Wide* before = &array[5];
  // Far past the first chunk, with chunks in between never made.
  ASSERT_TRUE(array.ensure(3 * kChunk + 7));
  EXPECT_EQ(&array[5], before);
  EXPECT_EQ(array[5].c, 3u);
  EXPECT_EQ(array.peek(kChunk), nullptr);
  EXPECT_NE(array.peek(3 * kChunk), nullptr);
  EXPECT_EQ(array[3 * kChunk + 7].a, 0u);
}

TEST(ChunkedArrayTest, ChunksAreCountedWholeAndRefusedWhole) {
  MemoryBudget budget(Array::kChunkBytes + Array::kChunkBytes / 2);
  {
    Array array(&budget);
    ASSERT_TRUE(array.ensure(0));
    EXPECT_EQ(budget.used(), Array::kChunkBytes);
    ASSERT_TRUE(array.ensure(kChunk - 1));  // the same chunk: nothing more
    EXPECT_EQ(budget.used(), Array::kChunkBytes);

    EXPECT_FALSE(array.ensure(kChunk));  // a second chunk would pass the limit
    EXPECT_EQ(array.peek(kChunk), nullptr);
    EXPECT_EQ(budget.used(), Array::kChunkBytes);

    // Room reserved earlier is taken whatever the limit, and counted all the same.
    ASSERT_TRUE(array.ensureBeyondBudget(kChunk));
    EXPECT_EQ(budget.used(), 2 * Array::kChunkBytes);

    budget.simulateOutOfMemory(true);
    EXPECT_FALSE(array.ensureBeyondBudget(2 * kChunk));
    EXPECT_EQ(array.peek(2 * kChunk), nullptr);
    EXPECT_TRUE(array.ensure(5));  // an existing chunk needs no memory
    budget.simulateOutOfMemory(false);

    EXPECT_FALSE(array.ensure(static_cast<uint32_t>(Array::kCapacity)));
    EXPECT_FALSE(array.ensureBeyondBudget(UINT32_MAX));
  }
  EXPECT_EQ(budget.used(), 0u);  // given back with the array
}

// Threads racing to make the same chunks: each chunk is made once, counted once, and every
// thread sees the one that won.
TEST(ChunkedArrayTest, RacingThreadsShareEachChunk) {
  MemoryBudget budget;
  Array array(&budget);
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::vector<std::set<const Wide*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (uint32_t c = 0; c < 8; ++c) {
        ASSERT_TRUE(array.ensure(c * kChunk));
        seen[t].insert(array.peek(c * kChunk));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  // The chunk after the last may be made ahead, in the background; nothing beyond it.
  EXPECT_GE(budget.used(), 8 * Array::kChunkBytes);
  EXPECT_LE(budget.used(), 9 * Array::kChunkBytes);
}

}  // namespace
}  // namespace vedur
