#pragma once

// Memory for the moments when the system refuses it.
//
// A refused allocation is an exception the code that asked can handle, but not every caller can:
// the I/O library unwinds a coroutine whose wait could not start by posting its frames to the
// executor from a destructor, and that post allocates too. A second refusal there ends the
// process, with every stake in it. So the process's C++ allocations (the I/O library's handlers
// and coroutine frames included, which are made to come through operator new) fall back, when
// malloc returns nothing, on a region mapped at start for this alone. Meanwhile the node is
// "short": budgets refuse growth as at their limits, so clients are told 503 rather than let
// the node dig into the region, and what was in progress finishes or fails on its own terms.
// Shortness ends once malloc has been answering again for a little while.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vedur {

// A pool of blocks in sizes of powers of two, cut from one region and given back to it: the
// emergency heap's store, usable alone (and tested so). Thread-safe; only ever busy while the
// system refuses memory, so one spin lock serves.
class EmergencyArena {
 public:
  static constexpr size_t kLargestBlock = size_t{16} << 20;

  EmergencyArena() = default;
  EmergencyArena(const EmergencyArena&) = delete;
  EmergencyArena& operator=(const EmergencyArena&) = delete;
  // No destructor: the process's own arena must outlive every static object that may free into
  // it. Others let their region go with unmap(), their blocks all freed.
  void unmap();

  // Maps `bytes` of address space, committed now so that it is there when nothing else is (the
  // pages themselves are made present only as they are used). False when it cannot be mapped.
  bool map(size_t bytes);

  // `size` bytes aligned to `align` (a power of two, at most 4096); null when the region has no
  // block to spare or the request is larger than kLargestBlock allows.
  void* allocate(size_t size, size_t align = 16) noexcept;
  // For a pointer allocate() returned.
  void free(void* p) noexcept;
  bool contains(const void* p) const noexcept {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at - base_ < size_;  // one comparison: below base_ wraps around
  }

  size_t inUse() const noexcept { return inUse_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kClasses = 21;  // 16 B to 16 MiB, header included
  void lock() noexcept;
  void unlock() noexcept { busy_.clear(std::memory_order_release); }

  uintptr_t base_ = 0;
  size_t size_ = 0;
  size_t top_ = 0;  // bytes of the region ever cut into blocks
  void* free_[kClasses] = {};
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::atomic<size_t> inUse_{0};
};

class EmergencyHeap {
 public:
  // Whether this build routes operator new through the heap: every build but the fuzzing one,
  // whose sanitizer runtime keeps its own.
  static const bool kInstalled;
  static constexpr size_t kDefaultBytes = size_t{64} << 20;

  // Maps the region once; later calls only report whether it is there. Until it is, a refused
  // allocation throws std::bad_alloc as it would anyway.
  static bool reserve(size_t bytes = kDefaultBytes);

  // True from an allocation malloc refused until kRecoveryMillis have passed without another.
  // One relaxed load while nothing is refused: budgets ask it for every growth. Told by the
  // clock rather than by the next allocation that succeeds, since while it is true the node
  // refuses the requests that would allocate.
  static bool isShort() noexcept { return short_.load(std::memory_order_relaxed) && stillShort(); }
  static constexpr int64_t kRecoveryMillis = 100;

  // Bytes the region lends now, and allocations it has served since start.
  static size_t inUse() noexcept;
  static uint64_t served() noexcept;
  // The size of the last allocation neither malloc nor the region could serve; 0 if none.
  static size_t lastUnserved() noexcept;

  // For tests: while on, every allocation goes to the region as if malloc had refused it.
  static void refuseSystemForTesting(bool on) noexcept;
  // For tests of what a refusal the region cannot absorb does: each allocation for which `hook`
  // returns true fails at once (std::bad_alloc, or null where it may not throw). Null: none.
  using FailureHook = bool (*)() noexcept;
  static void setFailureHookForTesting(FailureHook hook) noexcept {
    failureHook_.store(hook, std::memory_order_relaxed);
  }
  static FailureHook failureHook() noexcept { return failureHook_.load(std::memory_order_relaxed); }

  // Called by the allocation functions; not for use elsewhere.
  static void* onRefused(size_t size, size_t align) noexcept;
  static bool release(void* p) noexcept;  // true when `p` came from the region
  static bool testingRefusal() noexcept {
    return refuseForTesting_.load(std::memory_order_relaxed);
  }

 private:
  static bool stillShort() noexcept;
  static std::atomic<bool> short_;
  static std::atomic<bool> refuseForTesting_;
  static std::atomic<FailureHook> failureHook_;
};

}  // namespace vedur
