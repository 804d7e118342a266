#pragma once

// What connections hold, counted in the node's memory budget within a share of it set aside for
// them: every open connection a fixed cost, every request in progress its records and buffers,
// byte for byte. When the share runs short, the connections holding most are closed to make
// room, so that a crowd of small clients fails the way one large client does, and an honest
// request still gets through.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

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
// made the budget, requests are still read, so clients can always claim, unstake and leave.
inline size_t connectionReserveOf(size_t budgetLimit) {
  return budgetLimit == MemoryBudget::kUnlimited ? 0 : connectionShareOf(budgetLimit) / 4;
}

// What an open connection costs while it waits between requests, measured in a memory control
// group: 0.37 KiB in the node (its slot and the I/O library's record of the socket) and 1.46 KiB
// in the kernel (the socket, its file and its place in the poll set), rounded up.
inline constexpr size_t kConnectionCost = 2048;
// What a request in progress costs past the capacity of its buffers: the buffers' own records and
// the coroutine frames that serve it (about 3 KiB measured for a request waiting for its head).
inline constexpr size_t kRequestCost = 4096;

// The room set aside for connections, and where refusals for want of it are reported.
struct ConnectionMemory {
  MemoryShare& share;
  MemoryWatch* watch = nullptr;
};

// One thread's part of the share, taken in blocks and handed out with plain arithmetic: the lock
// of the share is met once a block, not once a request. What it takes past a block is kept for
// the next request; more than two blocks go back. Used by its own thread alone.
class ThreadShare {
 public:
  ThreadShare(MemoryShare& share, size_t block) : share_(share), block_(block) {}
  ~ThreadShare() { giveBackSpare(); }
  ThreadShare(const ThreadShare&) = delete;
  ThreadShare& operator=(const ThreadShare&) = delete;

  // Counts `bytes` if the share has room for them; counts nothing otherwise.
  [[nodiscard]] bool tryTake(size_t bytes);
  // Counts `bytes` whatever the limits: for bytes already promised to a client.
  void take(size_t bytes);
  void give(size_t bytes);
  void giveBackSpare();

  // Read from any thread, for figures: only its own thread writes it.
  size_t spare() const { return spare_.load(std::memory_order_relaxed); }
  MemoryShare& share() const { return share_; }
  // Called once the share's room has fallen below an eighth of what connections could hold,
  // from the thread that took the block that made it so.
  std::function<void()> onPressure;

 private:
  bool refill(size_t bytes);

  MemoryShare& share_;
  const size_t block_;
  std::atomic<size_t> spare_{0};
};

// The room the share has now and the room wanted back, when connections should be closed to
// make it: once it falls below an eighth of what connections may hold (what they hold and what
// is left), until it is back at a quarter. Zero when there is no need.
size_t roomWanted(const MemoryShare& share);

// A place in one of a room's lists, which cost no allocation to join or leave.
class RoomLink {
 private:
  friend class RoomList;
  RoomLink* prev_ = nullptr;
  RoomLink* next_ = nullptr;
  bool listed_ = false;
};

class RoomList {
 public:
  void push(RoomLink& l);
  void remove(RoomLink& l);
  RoomLink* first() const { return first_; }
  static RoomLink* after(const RoomLink& l) { return l.next_; }
  size_t size() const { return size_; }

 private:
  RoomLink* first_ = nullptr;
  RoomLink* last_ = nullptr;
  size_t size_ = 0;
};

// A connection as the room sees it: what it is charged, and how to close it to get that back.
class Evictable : public RoomLink {
 public:
  // Bytes it is charged now, past its fixed cost.
  virtual size_t charged() const = 0;
  // Closes it, giving back at once what it is charged; it ends on its own thread soon after.
  virtual void evict() = 0;

 protected:
  ~Evictable() = default;
};

// A request's place in its room's list, kept with the request's buffers rather than the
// connection, so that a connection waiting between requests costs nothing for it.
class RoomPlace final : public Evictable {
 public:
  void* owner = nullptr;
  size_t (*chargedOf)(const void* owner) = nullptr;
  void (*evictOwner)(void* owner) = nullptr;

  size_t charged() const override { return chargedOf(owner); }
  void evict() override { evictOwner(owner); }
};

// One serving thread's connections with a request in progress, oldest first, and its part of
// the share. Used by its own thread alone.
class ConnectionRoom {
 public:
  ConnectionRoom(ConnectionMemory& memory, size_t block)
      : memory_(memory), share_(memory.share, block) {}
  ConnectionRoom(const ConnectionRoom&) = delete;
  ConnectionRoom& operator=(const ConnectionRoom&) = delete;

  ThreadShare& share() { return share_; }
  MemoryWatch* watch() const { return memory_.watch; }

  void enlist(Evictable& c) { inProgress_.push(c); }
  void delist(Evictable& c) { inProgress_.remove(c); }
  size_t inProgress() const { return inProgress_.size(); }

  // Closes the connections charged most, the oldest first among equals, until `bytes` are given
  // back or none is left that is charged at least `least` (other than `spare`, the one asking,
  // when it is on this thread). Returns what was given back.
  size_t evict(size_t bytes, size_t least = 0, const Evictable* spare = nullptr);
  // Connections closed so far; read from any thread.
  uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }

  // A request waiting for the running distribution to publish its records.
  class Waiter : public RoomLink {
   public:
    virtual void wake() = 0;

   protected:
    ~Waiter() = default;
  };
  void addWaiter(Waiter& w) { waiters_.push(w); }
  void removeWaiter(Waiter& w) { waiters_.remove(w); }
  // Every waiter is told; each leaves the list as it goes on.
  void wakeWaiters();
  // From another thread that could not reach this one: the waiters are told at this thread's
  // next request instead.
  void wakeLater() { wakeMissed_.store(true, std::memory_order_relaxed); }
  void wakeIfMissed() {
    if (wakeMissed_.load(std::memory_order_relaxed) && wakeMissed_.exchange(false)) wakeWaiters();
  }

 private:
  ConnectionMemory& memory_;
  ThreadShare share_;
  RoomList inProgress_;  // oldest first
  RoomList waiters_;
  std::atomic<uint64_t> evicted_{0};
  std::atomic<bool> wakeMissed_{false};
};

// What one request in progress is charged: kRequestCost and the capacity of its buffers, kept
// equal to what they hold as they grow and shrink. After an eviction it is charged nothing more.
class RequestCharge {
 public:
  // Starts charging for buffers that hold `held` bytes now; false, charging nothing, when the
  // room has none for them.
  [[nodiscard]] bool begin(ThreadShare& share, size_t held);
  // The buffers would hold `held` bytes in all (new and old storage while one moves): charges
  // the growth. False, charging nothing more, when it does not fit.
  [[nodiscard]] bool tryRaise(size_t held);
  // The same whatever the limits say: for bytes already promised to a client (a reply).
  void raiseAnyway(size_t held);
  // Gives back what is charged past `held`, once storage has been freed.
  void lowerTo(size_t held);
  // Gives back everything charged.
  void end();
  // Gives back everything now and charges nothing more: the connection is being closed.
  void forgive();

  size_t charged() const { return charged_; }
  bool forgiven() const { return forgiven_; }

 private:
  ThreadShare* share_ = nullptr;
  size_t charged_ = 0;
  bool forgiven_ = false;
};

}  // namespace vedur::api
