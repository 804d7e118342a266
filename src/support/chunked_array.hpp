#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "support/aligned_map.hpp"
#include "support/chunk_helper.hpp"
#include "support/memory_budget.hpp"

namespace vedur {

// Makes the pages under `element` present for writing, changing no byte: for a caller who holds
// what guards the element and reads it before writing it. A page that is first read gets the
// kernel's shared zero page, and the write after that must swap it for a page of its own and
// flush the old mapping from every CPU the process runs on, an interrupt to each: measured, two
// threads adding validators spent more in those flushes than in the stakes. A write first makes
// a fresh page one plain fault, and costs a present one a cache hit. An element of a size that
// does not divide the page may straddle two, so its first and last bytes are both written.
template <typename T>
inline void touchForWriting(T& element) {
  auto* first = reinterpret_cast<unsigned char*>(&element);
  for (unsigned char* byte : {first, first + sizeof(T) - 1}) {
#if defined(__x86_64__)
    // Not locked: the caller's guard orders every writer of this byte, and a reader outside it
    // sees the value it held, which is written back unchanged.
    asm volatile("orb $0, %0" : "+m"(*byte));
#else
    // Idempotent, so a compiler may turn it into a load: then the fault is the kernel's slow one
    // again, and nothing else changes.
    std::atomic_ref<unsigned char>(*byte).fetch_or(0, std::memory_order_relaxed);
#endif
  }
}

// An array indexed by small ids that grows by whole chunks and never moves what it holds, so a
// reader may keep using an element while another thread grows the array. Chunks are mapped
// straight from the kernel: page-aligned, so no element straddles a cache line needlessly, and
// zero-filled, so a fresh element is all zero bits.
//
// Touching a fresh page costs several microseconds on virtual machines, far more than the work
// an element does. So once an array is three quarters through a chunk, the process's ChunkHelper
// maps the next one, installs it and makes its pages present in short steps, on its one thread; the
// callers that later use it find it ready, and one that comes first faults in just the pages it
// uses. The pages are small ones: a huge page is zeroed in one go, and a serving thread sharing
// the helper's core then waited for it, about 4 ms at the 99th percentile of new-validator stakes
// on four cores, against 0.75 ms with small pages and the same requests a second. The first chunk
// is left to fault in lazily: small arrays, which most never outgrow, then cost only the pages they
// use.
//
// Installing a chunk is lock-free (a compare-and-swap on its slot), so callers can make room
// before they enter a serialised section and keep allocation out of it. Reading or writing an
// element needs whatever synchronisation its owner provides.
//
// Each chunk is counted whole against the owner's memory budget, if it has one, from the moment
// it is mapped: a full array, a refused budget and a kernel out of memory are all the same
// answer, no room, and change nothing.
template <typename T>
class ChunkedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements are made by zeroing memory and never destroyed");

  static constexpr size_t kHugePage = size_t{2} << 20;
  // Chunks of at least one huge page, and a power of two of elements so an index splits cheaply.
  static constexpr unsigned kChunkBits = std::bit_width(std::bit_ceil(kHugePage / sizeof(T)) - 1);

 public:
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;
  static constexpr size_t kChunkBytes = kChunkSize * sizeof(T);
  // Room for 2^30 elements: far beyond what memory allows for any element type used here.
  static constexpr size_t kMaxChunks = size_t{1} << (30 - kChunkBits);
  static constexpr size_t kCapacity = kMaxChunks * kChunkSize;
  // Where in a chunk the next one is asked for. A quarter of a chunk is tens of thousands of
  // elements, far more than come in while the helper makes a chunk ready, even with every array
  // asking at once; half-way, each array held half a chunk more than it used on average (two
  // million stakes: 172 bytes resident a stake, 167 at three quarters, the same p99 over HTTP).
  static constexpr size_t kPrepareFrom = kChunkSize / 4 * 3;

  // The table of chunks is mapped too, so that its untouched pages cost nothing: a registry made
  // for a handful of addresses touches one page of it.
  explicit ChunkedArray(MemoryBudget* budget = nullptr)
      : table_(static_cast<T**>(mapZeroed(kMaxChunks * sizeof(T*)))), budget_(budget) {}
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ~ChunkedArray() {
    if (posted_.load(std::memory_order_relaxed)) ChunkHelper::process().forget(this);
    // Only the table's used part is read: reading the rest would map pages for nothing.
    for (size_t c = 0; c < used_.load(std::memory_order_relaxed); ++c) {
      if (T* chunk = slot(c).load(std::memory_order_relaxed)) {
        ::munmap(chunk, kChunkBytes);
        if (budget_ != nullptr) budget_->give(kChunkBytes);
      }
    }
    ::munmap(table_, kMaxChunks * sizeof(T*));
  }

  // Makes sure element `i` exists. Safe to call from any thread at any time. False, with nothing
  // changed, when the array is full or no memory can be had within the budget.
  [[nodiscard]] bool ensure(uint32_t i) { return ensure(i, Budget::kWithin); }
  // The same for work whose room was set aside before it started and that must not be refused:
  // the chunk is counted but the budget is not asked. False only when there is no memory at all.
  [[nodiscard]] bool ensureBeyondBudget(uint32_t i) { return ensure(i, Budget::kBeyond); }

  // Element `i`, which ensure() must already have made.
  T& operator[](uint32_t i) {
    return slot(i >> kChunkBits).load(std::memory_order_acquire)[i & (kChunkSize - 1)];
  }
  const T& operator[](uint32_t i) const { return const_cast<ChunkedArray&>(*this)[i]; }

  // The address of element `i` if its chunk exists: for prefetching, and for reading an element
  // that may never have been made (which then reads as all zero bits).
  const T* peek(uint32_t i) const {
    if (i >= kCapacity) return nullptr;
    T* chunk = slot(i >> kChunkBits).load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + (i & (kChunkSize - 1));
  }

 private:
  enum class Budget { kWithin, kBeyond };

  bool ensure(uint32_t i, Budget budget) {
    if (i >= kCapacity) return false;
    const size_t c = i >> kChunkBits;
    if (slot(c).load(std::memory_order_acquire) == nullptr && !install(c, budget)) {
      return false;
    }
    if ((i & (kChunkSize - 1)) >= kPrepareFrom && c + 1 < kMaxChunks &&
        slot(c + 1).load(std::memory_order_relaxed) == nullptr) {
      prepare(c + 1);
    }
    return true;
  }

  // True once chunk `c` exists, whoever installed it.
  bool install(size_t c, Budget budget) {
    if (budget_ != nullptr) {
      if (budget == Budget::kWithin) {
        if (!budget_->tryTake(kChunkBytes)) return false;
      } else if (!budget_->take(kChunkBytes)) {
        return false;
      }
    }
    T* fresh = map();
    T* expected = nullptr;
    if (fresh == nullptr ||
        !slot(c).compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      if (fresh != nullptr) ::munmap(fresh, kChunkBytes);
      if (budget_ != nullptr) budget_->give(kChunkBytes);
      return expected != nullptr;
    }
    for (size_t seen = used_.load(std::memory_order_relaxed);
         seen < c + 1 && !used_.compare_exchange_weak(seen, c + 1, std::memory_order_relaxed);) {
    }
    return true;
  }

  // Maps a chunk aligned to a huge page, or returns null when the kernel has no room. It is
  // kept in small pages even where the kernel would give huge ones unasked (see the top).
  static T* map() {
    auto* chunk = static_cast<T*>(mapAligned(kChunkBytes, kHugePage, true));
    if (chunk == nullptr) return nullptr;
    // Advice: a kernel without it uses small pages here anyway unless told otherwise.
    (void)::madvise(chunk, kChunkBytes, MADV_NOHUGEPAGE);
    return chunk;
  }

  // Asks the process's helper to make chunk `c`, once per chunk: callers meanwhile read one
  // counter, so they never contend for a lock.
  void prepare(size_t c) {
    size_t asked = asked_.load(std::memory_order_relaxed);
    if (asked > c || !asked_.compare_exchange_strong(asked, c + 1, std::memory_order_relaxed)) {
      return;
    }
    posted_.store(true, std::memory_order_relaxed);
    // Without a helper thread, whoever first needs the chunk maps it then.
    (void)ChunkHelper::process().post(this, &makeReady, c);
  }

  // On the helper's thread: installs chunk `c` unless a caller did first, then makes its pages
  // present in steps, yielding the core between them, so that a thread sharing the core, a
  // caller faulting in a page of its own meanwhile, or the array going away waits for one step
  // at most: a step of 256 KiB took about a third of a millisecond here. Making a page present
  // that a caller has written already leaves it as it is.
  static void makeReady(void* self, size_t c, const std::atomic<bool>& stop) {
    auto& array = *static_cast<ChunkedArray*>(self);
    if (array.slot(c).load(std::memory_order_acquire) == nullptr &&
        !array.install(c, Budget::kWithin)) {
      return;
    }
#ifdef MADV_POPULATE_WRITE
    constexpr size_t kStep = size_t{256} << 10;
    auto* bytes = reinterpret_cast<char*>(array.slot(c).load(std::memory_order_acquire));
    for (size_t done = 0; done < kChunkBytes && !stop.load(std::memory_order_relaxed);
         done += kStep) {
      if (done != 0) ChunkHelper::yieldStep();
      (void)::madvise(bytes + done, std::min(kStep, kChunkBytes - done), MADV_POPULATE_WRITE);
    }
#else
    (void)stop;  // a kernel interface without it: the pages fault in as they are used
#endif
  }

  std::atomic_ref<T*> slot(size_t c) const {
    return std::atomic_ref<T*>(table_[c]);
  }

  static void* mapZeroed(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  T** table_;  // chunk pointers, read and written only through slot()
  MemoryBudget* const budget_;
  std::atomic<size_t> used_{0};      // one past the highest chunk installed
  std::atomic<size_t> asked_{1};     // one past the highest chunk asked of the helper
  std::atomic<bool> posted_{false};  // the helper may hold work of this array
};

}  // namespace vedur
