#include "support/emergency_heap.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace vedur {

namespace {

// Every block starts with this, so that free() finds its size class and its start from the
// pointer it was handed alone.
struct BlockHeader {
  uint32_t sizeClass;
  uint32_t offset;  // from the block's start to the pointer handed out
  uint64_t unused;
};
static_assert(sizeof(BlockHeader) == 16);

int64_t nowMillis() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Never destroyed: blocks it lent may be freed by the destructors of other static objects.
EmergencyArena region;
std::atomic<bool> mapped{false};
std::atomic<int64_t> lastRefusal{0};
std::atomic<uint64_t> servedCount{0};
std::atomic<size_t> unserved{0};

}  // namespace

void EmergencyArena::unmap() {
  if (size_ != 0) munmap(reinterpret_cast<void*>(base_), size_);
  base_ = 0;
  size_ = top_ = 0;
  for (void*& list : free_) list = nullptr;
  inUse_.store(0, std::memory_order_relaxed);
}

bool EmergencyArena::map(size_t bytes) {
  if (size_ != 0) return true;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  base_ = reinterpret_cast<uintptr_t>(p);
  size_ = bytes;
#ifdef __SANITIZE_ADDRESS__
  // Pointers kept in blocks lent from here are as good as any others to the leak checker.
  __lsan_register_root_region(p, bytes);
#endif
  return true;
}

void EmergencyArena::lock() noexcept {
  while (busy_.test_and_set(std::memory_order_acquire)) {
    while (busy_.test(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

void* EmergencyArena::allocate(size_t size, size_t align) noexcept {
  if (align < alignof(BlockHeader)) align = alignof(BlockHeader);
  if (align > 4096 || size > kLargestBlock) return nullptr;
  // Room for the header and for moving the pointer up to its alignment.
  const size_t need = size + sizeof(BlockHeader) + (align - alignof(BlockHeader));
  const int sizeClass = std::max(0, static_cast<int>(std::bit_width(need - 1)) - 4);
  if (sizeClass >= kClasses) return nullptr;
  const size_t blockSize = size_t{16} << sizeClass;
  lock();
  void* block = free_[sizeClass];
  if (block != nullptr) {
    std::memcpy(&free_[sizeClass], block, sizeof(void*));
  } else if (size_ - top_ >= blockSize) {
    block = reinterpret_cast<void*>(base_ + top_);
    top_ += blockSize;
  }
  unlock();
  if (block == nullptr) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t user = (start + sizeof(BlockHeader) + align - 1) & ~(uintptr_t{align} - 1);
  BlockHeader header{static_cast<uint32_t>(sizeClass), static_cast<uint32_t>(user - start), 0};
  std::memcpy(reinterpret_cast<void*>(user - sizeof(BlockHeader)), &header, sizeof header);
  inUse_.fetch_add(blockSize, std::memory_order_relaxed);
  return reinterpret_cast<void*>(user);
}

void EmergencyArena::free(void* p) noexcept {
  BlockHeader header;
  std::memcpy(&header, static_cast<char*>(p) - sizeof header, sizeof header);
  void* block = static_cast<char*>(p) - header.offset;
  lock();
  std::memcpy(block, &free_[header.sizeClass], sizeof(void*));
  free_[header.sizeClass] = block;
  unlock();
  inUse_.fetch_sub(size_t{16} << header.sizeClass, std::memory_order_relaxed);
}

std::atomic<bool> EmergencyHeap::short_{false};
std::atomic<bool> EmergencyHeap::refuseForTesting_{false};
std::atomic<EmergencyHeap::FailureHook> EmergencyHeap::failureHook_{nullptr};

bool EmergencyHeap::reserve(size_t bytes) {
  static const bool done = [bytes] {
    // Under an address-space limit the region is a part of it, not a cost on top: a thirty-
    // second, so that a node sized to its limit still starts.
    size_t size = bytes;
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
      size = std::min<size_t>(size, space.rlim_cur / 32);
    const bool ok = region.map(size);
    mapped.store(ok, std::memory_order_release);
    return ok;
  }();
  return done;
}

size_t EmergencyHeap::inUse() noexcept {
  return region.inUse();
}

uint64_t EmergencyHeap::served() noexcept {
  return servedCount.load(std::memory_order_relaxed);
}

size_t EmergencyHeap::lastUnserved() noexcept {
  return unserved.load(std::memory_order_relaxed);
}

void EmergencyHeap::refuseSystemForTesting(bool on) noexcept {
  refuseForTesting_.store(on, std::memory_order_relaxed);
}

void* EmergencyHeap::onRefused(size_t size, size_t align) noexcept {
  lastRefusal.store(nowMillis(), std::memory_order_relaxed);
  short_.store(true, std::memory_order_relaxed);
  if (!mapped.load(std::memory_order_acquire)) return nullptr;
  void* p = region.allocate(size, align);
  if (p != nullptr) {
    servedCount.fetch_add(1, std::memory_order_relaxed);
  } else {
    unserved.store(size, std::memory_order_relaxed);
  }
  return p;
}

bool EmergencyHeap::stillShort() noexcept {
  if (refuseForTesting_.load(std::memory_order_relaxed)) return true;
  if (nowMillis() - lastRefusal.load(std::memory_order_relaxed) < kRecoveryMillis) return true;
  short_.store(false, std::memory_order_relaxed);
  return false;
}

bool EmergencyHeap::release(void* p) noexcept {
  if (!region.contains(p)) return false;
  region.free(p);
  return true;
}

}  // namespace vedur

// The replaceable allocation functions. clang's sanitizer runtimes (the fuzzing build) bring
// their own, linked whole; that build keeps them. g++'s sanitizers see these through malloc.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEDUR_KEEP_ALLOCATOR 1
#endif
#endif

#ifdef VEDUR_KEEP_ALLOCATOR
const bool vedur::EmergencyHeap::kInstalled = false;
#else
const bool vedur::EmergencyHeap::kInstalled = true;

namespace {

using vedur::EmergencyHeap;

inline void* allocateOrNull(size_t size, size_t align) noexcept {
  if (EmergencyHeap::FailureHook hook = EmergencyHeap::failureHook()) [[unlikely]] {
    if (hook()) return nullptr;
  }
  if (!EmergencyHeap::testingRefusal()) [[likely]] {
    void* p = align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__
                  ? std::malloc(size == 0 ? 1 : size)
                  : std::aligned_alloc(align, (size + align - 1) & ~(align - 1));
    if (p != nullptr) [[likely]]
      return p;
  }
  return EmergencyHeap::onRefused(size, align);
}

inline void* allocateOrThrow(size_t size, size_t align) {
  void* p = allocateOrNull(size, align);
  if (p == nullptr) [[unlikely]]
    throw std::bad_alloc();
  return p;
}

inline void deallocate(void* p) noexcept {
  if (p == nullptr || EmergencyHeap::release(p)) return;
  std::free(p);
}

constexpr size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(size_t size) {
  return allocateOrThrow(size, kPlain);
}
void* operator new[](size_t size) {
  return allocateOrThrow(size, kPlain);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, kPlain);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, kPlain);
}
void* operator new(size_t size, std::align_val_t align) {
  return allocateOrThrow(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return allocateOrThrow(size, static_cast<size_t>(align));
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<size_t>(align));
}

void operator delete(void* p) noexcept {
  deallocate(p);
}
void operator delete[](void* p) noexcept {
  deallocate(p);
}
void operator delete(void* p, size_t) noexcept {
  deallocate(p);
}
void operator delete[](void* p, size_t) noexcept {
  deallocate(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  deallocate(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  deallocate(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  deallocate(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  deallocate(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  deallocate(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  deallocate(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  deallocate(p);
}
#endif
