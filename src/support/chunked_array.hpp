#pragma once

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "support/memory_budget.hpp"

namespace vedur {

// An array indexed by small ids that grows by whole chunks and never moves what it holds, so a
// reader may keep using an element while another thread grows the array. Chunks are mapped
// straight from the kernel: page-aligned, so no element straddles a cache line needlessly, and
// zero-filled, so a fresh element is all zero bits.
//
// Touching a fresh page costs several microseconds on virtual machines, far more than the work
// an element does. So once an array is half-way through a chunk, the next chunk is mapped and its
// pages touched on a thread of its own, in huge pages where the kernel allows, and the callers
// that later use it find it ready. The first chunk is left to fault in lazily: small arrays,
// which most never outgrow, then cost only the pages they use.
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

  // The table of chunks is mapped too, so that its untouched pages cost nothing: a registry made
  // for a handful of addresses touches one page of it.
  explicit ChunkedArray(MemoryBudget* budget = nullptr)
      : table_(static_cast<T**>(mapZeroed(kMaxChunks * sizeof(T*)))), budget_(budget) {}
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ~ChunkedArray() {
    if (ahead_.valid()) ahead_.wait();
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
    if (slot(c).load(std::memory_order_acquire) == nullptr && !install(c, false, budget)) {
      return false;
    }
    if ((i & (kChunkSize - 1)) >= kChunkSize / 2 && c + 1 < kMaxChunks &&
        slot(c + 1).load(std::memory_order_relaxed) == nullptr) {
      prepare(c + 1);
    }
    return true;
  }

  // True once chunk `c` exists, whoever installed it.
  bool install(size_t c, bool touch, Budget budget) {
    if (budget_ != nullptr) {
      if (budget == Budget::kWithin) {
        if (!budget_->tryTake(kChunkBytes)) return false;
      } else if (!budget_->take(kChunkBytes)) {
        return false;
      }
    }
    T* fresh = map(touch);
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

  // Maps a chunk aligned to a huge page, or returns null when the kernel has no room. With
  // `touch`, its pages are made present now.
  static T* map(bool touch) {
    void* raw = ::mmap(nullptr, kChunkBytes + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = start + kChunkBytes + kHugePage;
    if (end > aligned + kChunkBytes)
      ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - aligned - kChunkBytes);
    auto* chunk = reinterpret_cast<T*>(aligned);
    if (touch) {
      // Both are advice: a kernel without them leaves the pages to fault in on first use.
      (void)::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
      (void)::madvise(chunk, kChunkBytes, MADV_POPULATE_WRITE);
#endif
    }
    return chunk;
  }

  // Starts making chunk `c` on a thread of its own, unless it exists or is being made. Callers
  // meanwhile only read a flag, so they never contend for the lock.
  void prepare(size_t c) {
    if (preparing_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(aheadMu_, std::try_to_lock);
    if (!lock.owns_lock() || preparing_.load(std::memory_order_relaxed) ||
        slot(c).load(std::memory_order_acquire) != nullptr) {
      return;
    }
    if (ahead_.valid()) ahead_.wait();  // finished: it cleared the flag as its last step
    preparing_.store(true, std::memory_order_relaxed);
    try {
      ahead_ = std::async(std::launch::async, [this, c] {
        if (slot(c).load(std::memory_order_acquire) == nullptr)
          (void)install(c, true, Budget::kWithin);
        preparing_.store(false, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      // No thread to spare: whoever first needs the chunk maps it then.
      preparing_.store(false, std::memory_order_relaxed);
    }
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
  std::atomic<size_t> used_{0};  // one past the highest chunk installed
  std::atomic<bool> preparing_{false};
  std::mutex aheadMu_;
  std::future<void> ahead_;
};

}  // namespace vedur
