// The array that never moves what it holds: zeroed elements, stable addresses while it grows,
// whole chunks counted against a budget, and every kind of "no room" refused without a change;
// and the helper thread that makes the next chunk ready, which must let go of an array before it
// is gone.

#include "support/chunked_array.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Three quarters through a chunk, the next one is made on the helper's thread, counted, and its
// pages made present, so a caller reaching it faults in nothing; a budget with no room for it
// leaves the array and the budget as they were.
TEST(ChunkedArrayTest, TheHelperMakesTheNextChunkReadyOrNothing) {
  MemoryBudget budget;
  Array array(&budget);
  constexpr uint32_t kFrom = static_cast<uint32_t>(Array::kPrepareFrom);
  ASSERT_TRUE(array.ensure(kFrom - 1));
  ChunkHelper::process().drain();
  EXPECT_EQ(array.peek(kChunk), nullptr) << "asked for before the first chunk is far enough used";
  ASSERT_TRUE(array.ensure(kFrom));
  ChunkHelper::process().drain();
  ASSERT_NE(array.peek(kChunk), nullptr);
  EXPECT_EQ(budget.used(), 2 * Array::kChunkBytes);
  EXPECT_EQ(array.peek(kChunk)->a + array.peek(kChunk + kChunk - 1)->c, 0u);
#ifdef MADV_POPULATE_WRITE
  const auto pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> present(Array::kChunkBytes / pageSize);
  ASSERT_EQ(::mincore(const_cast<Wide*>(array.peek(kChunk)), Array::kChunkBytes, present.data()),
            0);
  size_t missing = 0;
  for (unsigned char p : present) missing += (p & 1) == 0;
  EXPECT_EQ(missing, 0u) << "pages of the prepared chunk left to fault in";
#endif

  MemoryBudget tight(Array::kChunkBytes + Array::kChunkBytes / 2);
  Array refused(&tight);
  ASSERT_TRUE(refused.ensure(kFrom));
  ChunkHelper::process().drain();
  EXPECT_EQ(refused.peek(kChunk), nullptr);
  EXPECT_EQ(tight.used(), Array::kChunkBytes);
  EXPECT_FALSE(refused.ensure(kChunk));
  EXPECT_EQ(tight.used(), Array::kChunkBytes);
}

// The registry reads a new address's record before it writes it. A page first read is mapped to
// the kernel's zero page and faults a second time at the write, flushing every CPU the process
// runs on; touching the element for writing first leaves each page one fault, including the
// page that an element of 24 bytes runs over into, and changes no byte.
TEST(ChunkedArrayTest, AnElementTouchedForWritingCostsEachOfItsPagesOneFault) {
  const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr uint32_t kElements = 20000;  // in the first chunk, which nothing makes ready ahead
  static_assert(kElements < Array::kPrepareFrom);
  const long pages = static_cast<long>((kElements * sizeof(Wide) + pageSize - 1) / pageSize);
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  // The faults of filling a fresh array, each element read first (as a record that may be new
  // is) or not. Measured against elements only written, so that whatever else faults with them
  // (a sanitizer's shadow pages) counts on both sides.
  auto fill = [&](bool touchedAndRead) {
    Array array;
    EXPECT_TRUE(array.ensure(kElements - 1));
    const long before = faults();
    uint64_t seen = 0;
    for (uint32_t i = 0; i < kElements; ++i) {
      Wide& element = array[i];
      if (touchedAndRead) {
        touchForWriting(element);
        seen += element.a + element.c;
      }
      element = Wide{i, 0, i + 1};
    }
    EXPECT_EQ(seen, 0u);
    return faults() - before;
  };
  const long written = fill(false);
  const long touched = fill(true);
  EXPECT_GE(written, pages);
  // Read first without the touch, every page faults twice; with the first byte alone touched,
  // two in three pages still do.
  EXPECT_LE(touched, written + pages / 8) << "pages: " << pages << ", written first: " << written;

  Array array;
  ASSERT_TRUE(array.ensure(7));
  array[7] = Wide{7, 0, 8};
  touchForWriting(array[7]);
  EXPECT_EQ(array[7].a, 7u);
  EXPECT_EQ(array[7].c, 8u);
}

// Arrays that go away while their next chunk is being made: the helper stops, installs nothing
// after the array is gone and so leaves no chunk counted in the budget.
TEST(ChunkedArrayTest, AnArrayGoneWhileItsChunkIsMadeLeavesNothing) {
  MemoryBudget budget;
  for (int i = 0; i < 20; ++i) {
    Array array(&budget);
    ASSERT_TRUE(array.ensure(static_cast<uint32_t>(Array::kPrepareFrom)));
    if (i % 2 == 1) {
      ASSERT_TRUE(array.ensure(static_cast<uint32_t>(kChunk + Array::kPrepareFrom)));
    }
  }
  ChunkHelper::process().drain();
  EXPECT_EQ(budget.used(), 0u);
}

// The helper itself: work runs in order on its thread, and forgetting an owner drops its queued
// work and waits for its running work, which is told to stop, while other owners' work goes on.
TEST(ChunkHelperTest, ForgettingAnOwnerStopsItsWorkAndKeepsOthers) {
  struct Owner {
    std::atomic<bool> started{false}, sawStop{false};
    std::atomic<int> runs{0};
  } a, b;
  const ChunkHelper::Work untilStopped = [](void* owner, size_t, const std::atomic<bool>& stop) {
    auto& o = *static_cast<Owner*>(owner);
    o.started.store(true);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    o.sawStop.store(true);
  };
  const ChunkHelper::Work count = [](void* owner, size_t n, const std::atomic<bool>&) {
    static_cast<Owner*>(owner)->runs.fetch_add(static_cast<int>(n));
  };
  ChunkHelper helper;
  ASSERT_TRUE(helper.post(&a, untilStopped, 0));
  ASSERT_TRUE(helper.post(&a, count, 1));
  ASSERT_TRUE(helper.post(&b, count, 10));
  while (!a.started.load()) std::this_thread::yield();
  helper.forget(&a);
  EXPECT_TRUE(a.sawStop.load()) << "forget() returned while the owner's work still ran";
  helper.drain();
  EXPECT_EQ(a.runs.load(), 0) << "queued work of a forgotten owner ran";
  EXPECT_EQ(b.runs.load(), 10);
  helper.forget(&b);  // nothing queued or running: returns at once

  // A helper that goes away with work queued drops it and joins its thread.
  Owner c;
  {
    ChunkHelper ending;
    ASSERT_TRUE(ending.post(&c, untilStopped, 0));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ending.post(&c, count, 1));
  }
  EXPECT_EQ(c.runs.load(), 0) << "queued work ran after its helper began to go away";
}

}  // namespace
}  // namespace vedur
