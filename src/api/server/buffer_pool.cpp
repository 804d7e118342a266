#include "api/server/buffer_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "support/aligned_map.hpp"

namespace vedur::api {

namespace {

// Buffers that grew past this for one request are freed instead of kept for the next.
constexpr size_t kKeptCapacity = 16 * 1024;
constexpr size_t kPooledScratchPerThread = 4;

// Slot blocks are aligned to their size, so a slot finds its block by masking its address.
constexpr size_t kBlockSize = 16 * 1024;
constexpr size_t kPageSize = 4096;
// Memory is given back once this many connections, and half of those open at the peak, closed:
// small ups and downs cost nothing, and a falling count gives back in a few steps.
constexpr int64_t kTrimAfterClosed = 256;
// Below this many open, a burst's last connections are not worth another pass.
constexpr int64_t kLastFew = 4;

std::vector<std::unique_ptr<Scratch>>& freeList() {
  thread_local std::vector<std::unique_ptr<Scratch>> free;
  return free;
}

}  // namespace

std::unique_ptr<Scratch> ScratchPool::take() {
  auto& free = freeList();
  if (free.empty()) return std::make_unique<Scratch>();
  std::unique_ptr<Scratch> s = std::move(free.back());
  free.pop_back();
  return s;
}

void ScratchPool::prepareThread() {
  freeList().reserve(kPooledScratchPerThread);
}

void ScratchPool::give(std::unique_ptr<Scratch> s) {
  // A body source left by a request that ended without its reply holds what it holds (a claim's
  // records) only until here, never until the buffers are next lent.
  s->w.stream(nullptr);
  s->head = boost::beast::flat_buffer{};
  s->in.clear();
  if (s->in.capacity() > kKeptCapacity) s->in.shrink_to_fit();
  s->parser.clear(kKeptCapacity);
  if (s->out.capacity() > kKeptCapacity) std::string().swap(s->out);
  if (s->decodedPath.capacity() > kKeptCapacity) std::string().swap(s->decodedPath);
  if (s->w.body().capacity() > kKeptCapacity) s->w = ResponseWriter{};
  auto& free = freeList();
  if (free.size() < kPooledScratchPerThread) free.push_back(std::move(s));
}

struct SlotPool::Block {
  Block* prev;
  Block* next;
  void* free;       // slots given back, linked through their first bytes
  uint32_t used;    // slots handed out
  uint32_t carved;  // slots ever handed out; those past it have never been touched
};

namespace {

// Where a block's slots start, after its header.
constexpr size_t kSlotsStart = 32;

}  // namespace

SlotPool::SlotPool(size_t slotSize) : slotSize_(std::max<size_t>(16, (slotSize + 15) / 16 * 16)) {}

SlotPool::~SlotPool() {
  // Only an empty pool is destroyed: its slots' owners are gone.
  for (Block* b = open_; b != nullptr;) {
    Block* next = b->next;
    munmap(b, kBlockSize);
    b = next;
  }
  if (spare_ != nullptr) munmap(spare_, kBlockSize);
}

void SlotPool::unlink(Block* b) {
  if (b->prev != nullptr) b->prev->next = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  if (open_ == b) open_ = b->next;
  b->prev = b->next = nullptr;
}

void* SlotPool::allocate() {
  static_assert(sizeof(Block) <= kSlotsStart);
  const auto capacity = static_cast<uint32_t>((kBlockSize - kSlotsStart) / slotSize_);
  std::lock_guard lock(mu_);
  Block* b = open_;
  if (b == nullptr) {
    if (spare_ != nullptr) {
      b = std::exchange(spare_, nullptr);
    } else {
      b = static_cast<Block*>(mapAligned(kBlockSize, kBlockSize));
      if (b == nullptr) throw std::bad_alloc();
      *b = Block{nullptr, nullptr, nullptr, 0, 0};
      ++blocks_;
    }
    b->next = open_;
    if (open_ != nullptr) open_->prev = b;
    open_ = b;
  }
  void* slot = b->free;
  if (slot != nullptr) {
    std::memcpy(&b->free, slot, sizeof(void*));
  } else {
    slot = reinterpret_cast<char*>(b) + kSlotsStart + b->carved * slotSize_;
    ++b->carved;
  }
  if (++b->used == capacity) unlink(b);
  return slot;
}

void SlotPool::deallocate(void* slot) {
  const auto capacity = static_cast<uint32_t>((kBlockSize - kSlotsStart) / slotSize_);
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(slot) & ~(kBlockSize - 1));
  std::lock_guard lock(mu_);
  std::memcpy(slot, &b->free, sizeof(void*));
  b->free = slot;
  if (b->used-- == capacity) {
    b->prev = nullptr;
    b->next = open_;
    if (open_ != nullptr) open_->prev = b;
    open_ = b;
  }
  if (b->used != 0) return;
  unlink(b);
  if (spare_ == nullptr) {
    // Kept, and carved again from its start: a lone connection coming and going maps nothing.
    // Pages past the first that a burst filled go back; the next burst faults them in again.
    const size_t touched = kSlotsStart + size_t{b->carved} * slotSize_;
    if (touched > kPageSize) {
      madvise(reinterpret_cast<char*>(b) + kPageSize, kBlockSize - kPageSize, MADV_DONTNEED);
    }
    *b = Block{nullptr, nullptr, nullptr, 0, 0};
    spare_ = b;
    return;
  }
  munmap(b, kBlockSize);
  --blocks_;
}

size_t SlotPool::blocks() const {
  std::lock_guard lock(mu_);
  return blocks_;
}

void ConnectionCensus::opened() {
  const int64_t now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void ConnectionCensus::closed() {
  const int64_t now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  if (now > peak / 2) return;
  // Once a burst has been given back, every further halving is too, down to the last few: the
  // connections that close last would otherwise keep what they freed.
  if (draining_.load(std::memory_order_relaxed) ? peak == now : peak - now < kTrimAfterClosed)
    return;
  // One closing connection does it; the others see the lowered peak.
  if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
  draining_.store(now > kLastFew, std::memory_order_relaxed);
  trims_.fetch_add(1, std::memory_order_relaxed);
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

ConnectionCensus& connectionCensus() {
  static ConnectionCensus census;
  return census;
}

}  // namespace vedur::api
