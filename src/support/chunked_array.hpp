#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace vedur {

// An array indexed by small ids that grows by whole chunks and never moves what it holds, so a
// reader may keep using an element while another thread grows the array. Chunks come zeroed from
// calloc: a fresh element is all zero bits, and for large chunks the kernel hands out zero pages
// lazily, so ids that are never touched cost no resident memory.
//
// Installing a chunk is lock-free (a compare-and-swap on its slot), so callers can make room
// before they enter a serialised section and keep allocation out of it. Reading or writing an
// element needs whatever synchronisation its owner provides.
template <typename T, unsigned kChunkBits = 16>
class ChunkedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements are made by zeroing memory and never destroyed");

 public:
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;
  // Room for 2^30 elements: far beyond what memory allows for any element type used here.
  static constexpr size_t kMaxChunks = size_t{1} << (30 - kChunkBits);
  static constexpr size_t kCapacity = kMaxChunks * kChunkSize;

  ChunkedArray() : chunks_(new std::atomic<T*>[kMaxChunks]()) {}
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ~ChunkedArray() {
    for (size_t c = 0; c < kMaxChunks; ++c) std::free(chunks_[c].load(std::memory_order_relaxed));
  }

  // Makes sure element `i` exists. Safe to call from any thread at any time.
  void ensure(uint32_t i) {
    if (i >= kCapacity) throw std::length_error("chunked array is full");
    std::atomic<T*>& slot = chunks_[i >> kChunkBits];
    if (slot.load(std::memory_order_acquire) != nullptr) return;
    T* fresh = static_cast<T*>(std::calloc(kChunkSize, sizeof(T)));
    if (fresh == nullptr) throw std::bad_alloc();
    T* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) std::free(fresh);
  }

  // Element `i`, which ensure() must already have made.
  T& operator[](uint32_t i) {
    return chunks_[i >> kChunkBits].load(std::memory_order_acquire)[i & (kChunkSize - 1)];
  }
  const T& operator[](uint32_t i) const { return const_cast<ChunkedArray&>(*this)[i]; }

  // The address of element `i` if its chunk exists, for prefetching ahead of a locked section.
  const T* peek(uint32_t i) const {
    T* chunk = chunks_[i >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + (i & (kChunkSize - 1));
  }

 private:
  std::unique_ptr<std::atomic<T*>[]> chunks_;
};

}  // namespace vedur
