#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace vedur {

// A mutex for sections that last tens of nanoseconds, far less than a trip through the kernel: a
// waiter first spins, reading the lock without writing it so the holder keeps its cache line,
// and sleeps in the kernel only when the holder is slow (descheduled, say).
//
// It can also add up how long it is held, so that benchmarks can report what a serialised
// section costs per operation.
class SpinThenSleepMutex {
 public:
  void lock() {
    uint32_t seen = kFree;
    if (!state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire)) wait(seen);
    if (timed_.load(std::memory_order_relaxed)) heldSince_ = ticks();
  }
  bool try_lock() {
    uint32_t seen = kFree;
    if (!state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire)) return false;
    if (timed_.load(std::memory_order_relaxed)) heldSince_ = ticks();
    return true;
  }
  void unlock() {
    if (timed_.load(std::memory_order_relaxed)) heldTicks_ += ticks() - heldSince_;
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

  void setTimed(bool on) { timed_.store(on, std::memory_order_relaxed); }
  // Ticks of ticks() held so far; read it while holding the lock.
  uint64_t heldTicks() const { return heldTicks_; }

  static uint64_t ticks() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;  // contended: sleepers may wait

  void wait(uint32_t seen) {
    for (int i = 0; i < 256 && seen != kContended; ++i) {
#if defined(__x86_64__)
      _mm_pause();
#endif
      seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree && state_.compare_exchange_weak(seen, kLocked, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
        return;
      }
    }
    // Marked contended, so the holder's unlock wakes a sleeper.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> state_{kFree};
  std::atomic<bool> timed_{false};
  uint64_t heldSince_ = 0;
  uint64_t heldTicks_ = 0;
};

}  // namespace vedur
