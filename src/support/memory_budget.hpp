#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "support/emergency_heap.hpp"

namespace vedur {

// The bytes the node's state may take, and the bytes it takes, counted as its ledgers allocate
// them. Everything lives in memory and nothing is persisted, so a process killed for memory
// loses every stake: growth past the budget is refused instead, and whoever asked for it gets a
// clear answer while everything already held stays served.
// What a client is told when its request would take the state past the budget.
inline constexpr std::string_view kErrNoRoom = "node memory budget exhausted";

class MemoryBudget {
 public:
  static constexpr size_t kUnlimited = SIZE_MAX;

  explicit MemoryBudget(size_t limit = kUnlimited) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` if they fit within the limit; counts nothing and returns false if not.
  [[nodiscard]] bool tryTake(size_t bytes) {
    if (outOfMemory()) return false;
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used > limit_ || bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Counts `bytes` whatever the limit: for work that must not fail once started, whose room was
  // normally set aside before (so this is rarely more than the limit allows). False only while
  // the machine is out of memory (see below).
  [[nodiscard]] bool take(size_t bytes) {
    // Not while the system merely refuses allocations: what is counted here was set aside, or
    // is mapped by its owner, and the work it is for must go on.
    if (outOfMemory_.load(std::memory_order_relaxed)) return false;
    used_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  // What tryTake() could still count now.
  size_t room() const {
    if (outOfMemory()) return 0;
    const size_t used = used_.load(std::memory_order_relaxed);
    return used >= limit_ ? 0 : limit_ - used;
  }

  // True while nothing more may be taken: the budget plays out of memory (tests), or the system
  // refused an allocation lately and the process lives on its emergency heap.
  bool outOfMemory() const {
    return outOfMemory_.load(std::memory_order_relaxed) || EmergencyHeap::isShort();
  }

  // Where the limit came from (a control group's limit file, or physical memory), for the line
  // an operator reads when refusals begin. Set once, before the budget is shared.
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::string& origin() const { return origin_; }

  // For tests: every request for memory counted here fails as if the kernel had none left, so
  // the paths that meet a failed allocation can be driven on purpose.
  void simulateOutOfMemory(bool on) { outOfMemory_.store(on, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> outOfMemory_{false};
  std::string origin_ = "a fixed limit";
};

// Asked before bytes a client sent are kept: code that binds a client's text of any length asks
// before each time it grows, so the text costs no more than the caller allows.
class MemoryAllowance {
 public:
  virtual ~MemoryAllowance() = default;
  // `bytes` more are about to be kept; false when they may not be, counting nothing.
  [[nodiscard]] virtual bool tryCharge(size_t bytes) = 0;
  // `bytes` charged before have been freed.
  virtual void refund(size_t bytes) = 0;
};

// A part of a budget for one kind of holder: what it takes counts in the budget like any other
// bytes, and the holders together may not pass `limit`, so they never take all of it. The first
// `reserved` bytes of the part are taken from the budget when the share is made, so the holders
// always have that much whatever else has filled the budget; past it they take from the budget
// as they grow. Holders take from it in blocks that they hand out themselves, so the lock is met
// once a block rather than once a request, and it keeps the two counts exact.
class MemoryShare {
 public:
  MemoryShare(MemoryBudget& budget, size_t limit, size_t reserved = 0)
      : budget_(budget), limit_(limit), reserved_(std::min(reserved, limit)) {
    if (!budget_.take(reserved_)) reserved_ = 0;
  }
  ~MemoryShare() { budget_.give(reserved_ + beyondReserve(used_)); }
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  // Counts `bytes` in the share, and in the budget past the reserve, if they fit both; counts
  // nothing otherwise.
  [[nodiscard]] bool tryTake(size_t bytes) {
    std::lock_guard lock(mu_);
    // Even the reserve is closed while the system refuses memory: what is not taken now is not
    // spent from the emergency heap.
    if (EmergencyHeap::isShort()) return false;
    if (used_ > limit_ || bytes > limit_ - used_) return false;
    const size_t fromBudget = beyondReserve(used_ + bytes) - beyondReserve(used_);
    if (fromBudget > 0 && !budget_.tryTake(fromBudget)) return false;
    used_ += bytes;
    return true;
  }
  // Counts `bytes` whatever either limit says: for bytes already committed to a client. False,
  // counting nothing, only while the budget plays out of memory.
  [[nodiscard]] bool take(size_t bytes) {
    std::lock_guard lock(mu_);
    const size_t fromBudget = beyondReserve(used_ + bytes) - beyondReserve(used_);
    if (fromBudget > 0 && !budget_.take(fromBudget)) return false;
    used_ += bytes;
    return true;
  }
  void give(size_t bytes) {
    std::lock_guard lock(mu_);
    const size_t toBudget = beyondReserve(used_) - beyondReserve(used_ - bytes);
    used_ -= bytes;
    budget_.give(toBudget);
  }

  size_t used() const {
    std::lock_guard lock(mu_);
    return used_;
  }
  // What tryTake() could count now: the share's own room, within what the budget has left past
  // the reserve.
  size_t room() const {
    std::lock_guard lock(mu_);
    if (EmergencyHeap::isShort() || used_ >= limit_) return 0;
    const size_t reserveLeft = used_ < reserved_ ? reserved_ - used_ : 0;
    const size_t fromBudget = budget_.room();
    return std::min(limit_ - used_,
                    fromBudget > SIZE_MAX - reserveLeft ? SIZE_MAX : reserveLeft + fromBudget);
  }
  size_t limit() const { return limit_; }
  size_t reserved() const { return reserved_; }
  MemoryBudget& budget() { return budget_; }
  const MemoryBudget& budget() const { return budget_; }

 private:
  size_t beyondReserve(size_t used) const { return used > reserved_ ? used - reserved_ : 0; }

  MemoryBudget& budget_;
  const size_t limit_;
  size_t reserved_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

// The limit the node runs under here: the memory limit of the process's own control group (the
// tightest along its path, cgroup v2 or v1) when one is set, else physical memory; less a
// reserve for connections, buffers and the process itself of an eighth of that, at least
// 64 MiB (and at most half of it).
size_t machineMemoryBudget();

// The same, with the limit it was made from and where that came from.
struct MemoryLimit {
  size_t budget;
  size_t limit;        // the control group's limit or physical memory, before the reserve
  std::string origin;  // "physical memory", or the control group's limit file
};
MemoryLimit machineMemoryLimit();
MemoryLimit memoryLimitFor(size_t physicalBytes, std::string_view procCgroup,
                           std::string_view cgroupRoot);

// The same rule over given figures and control-group files, for tests: `procCgroup` is the text
// of /proc/self/cgroup, `cgroupRoot` where the hierarchy is mounted.
size_t memoryBudgetFor(size_t physicalBytes, std::string_view procCgroup,
                       std::string_view cgroupRoot);

}  // namespace vedur
