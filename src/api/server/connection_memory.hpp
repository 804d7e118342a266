#pragma once

// What connections hold while they serve requests, counted in the node's memory budget within a
// share of it set aside for them.

#include <cstddef>

#include "support/memory_budget.hpp"

namespace vedur {
class MemoryWatch;
}

namespace vedur::api {

// The connections' share of a budget of `budgetLimit` bytes: a quarter. The state keeps at least
// three quarters whatever clients send, and even the smallest node (a 64 MiB budget) can read
// several heads of the largest size the server accepts at once.
inline size_t connectionShareOf(size_t budgetLimit) {
  return budgetLimit == MemoryBudget::kUnlimited ? MemoryBudget::kUnlimited : budgetLimit / 4;
}

// The part of that share set aside from the start: a quarter of it. However full the state has
// made the budget, requests a little past their free allowance (a long address to claim or
// unstake, a few pipelined requests) are still read, so clients can always leave.
inline size_t connectionReserveOf(size_t budgetLimit) {
  return budgetLimit == MemoryBudget::kUnlimited ? 0 : connectionShareOf(budgetLimit) / 4;
}

// The room set aside for connections, and where refusals for want of it are reported.
struct ConnectionMemory {
  MemoryShare& share;
  MemoryWatch* watch = nullptr;
};

// What one connection holds while it serves requests, counted in the connections' share. Only
// growth is counted: the bytes its reused buffers held when they were lent (small, since the
// pool keeps no large ones) and a first allowance of kUncountedBytes are not. So the requests
// honest clients send never meet the budget, even when the state has filled it, while a head or
// a value that grows past that allowance is paid for byte by byte.
class HeldMemory {
 public:
  static constexpr size_t kUncountedBytes = 16 * 1024;

  // Starts counting for buffers that hold `held` bytes now.
  void begin(ConnectionMemory* memory, size_t held);
  // The buffers would hold `held` bytes in all (new and old storage while one moves): counts
  // the growth. False, counting nothing more, when it does not fit the share or the budget.
  [[nodiscard]] bool tryHold(size_t held);
  // The same whatever the limits say: for bytes already promised to a client (a reply).
  void holdAnyway(size_t held);
  // Gives back what is counted past `held`, once storage has been freed.
  void settle(size_t held);
  // Gives back everything counted.
  void end();

  size_t counted() const { return counted_; }

 private:
  size_t countable(size_t held) const { return held > uncounted_ ? held - uncounted_ : 0; }

  ConnectionMemory* memory_ = nullptr;
  size_t uncounted_ = kUncountedBytes;
  size_t counted_ = 0;
};

}  // namespace vedur::api
