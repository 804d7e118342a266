#include "api/server/connection_memory.hpp"

#include <cstdint>

namespace vedur::api {

bool ThreadShare::tryTake(size_t bytes) {
  const size_t spare = spare_.load(std::memory_order_relaxed);
  if (bytes <= spare) {
    spare_.store(spare - bytes, std::memory_order_relaxed);
    return true;
  }
  return refill(bytes);
}

// Whole blocks when the share has them, else just what is missing: the last bytes of a small
// share are not lost to a block that does not fit.
bool ThreadShare::refill(size_t bytes) {
  const size_t spare = spare_.load(std::memory_order_relaxed);
  const size_t missing = bytes - spare;
  const size_t blocks = (missing + block_ - 1) / block_ * block_;
  if (share_.tryTake(blocks)) {
    spare_.store(spare + blocks - bytes, std::memory_order_relaxed);
  } else if (share_.tryTake(missing)) {
    spare_.store(0, std::memory_order_relaxed);
  } else {
    if (onPressure) onPressure();
    return false;
  }
  if (onPressure && roomWanted(share_) > 0) onPressure();
  return true;
}

void ThreadShare::take(size_t bytes) {
  if (tryTake(bytes)) return;
  // Promised: counted past the limits. Only a budget that plays out of memory refuses it.
  if (share_.take(bytes - spare())) spare_.store(0, std::memory_order_relaxed);
}

void ThreadShare::give(size_t bytes) {
  const size_t spare = spare_.load(std::memory_order_relaxed) + bytes;
  if (spare > 2 * block_) {
    share_.give(spare - block_);
    spare_.store(block_, std::memory_order_relaxed);
  } else {
    spare_.store(spare, std::memory_order_relaxed);
  }
}

void ThreadShare::giveBackSpare() {
  const size_t spare = spare_.exchange(0, std::memory_order_relaxed);
  if (spare > 0) share_.give(spare);
}

size_t roomWanted(const MemoryShare& share) {
  const size_t room = share.room();
  const size_t used = share.used();
  const size_t whole = room > SIZE_MAX - used ? SIZE_MAX : used + room;
  if (room >= whole / 8) return 0;
  return whole / 4 - room;
}

void RoomList::push(RoomLink& l) {
  if (l.listed_) return;
  l.listed_ = true;
  l.prev_ = last_;
  l.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &l;
  last_ = &l;
  ++size_;
}

void RoomList::remove(RoomLink& l) {
  if (!l.listed_) return;
  (l.prev_ != nullptr ? l.prev_->next_ : first_) = l.next_;
  (l.next_ != nullptr ? l.next_->prev_ : last_) = l.prev_;
  l.prev_ = l.next_ = nullptr;
  l.listed_ = false;
  --size_;
}

// A scan for each eviction: rare, and the list holds only this thread's requests in progress.
size_t ConnectionRoom::evict(size_t bytes, size_t least, const Evictable* spare) {
  size_t freed = 0;
  while (freed < bytes) {
    Evictable* most = nullptr;
    for (RoomLink* l = inProgress_.first(); l != nullptr; l = RoomList::after(*l)) {
      auto* c = static_cast<Evictable*>(l);
      if (c == spare || c->charged() < least) continue;
      if (most == nullptr || c->charged() > most->charged()) most = c;
    }
    if (most == nullptr) break;
    freed += most->charged() + kConnectionCost;
    delist(*most);
    most->evict();
    evicted_.fetch_add(1, std::memory_order_relaxed);
  }
  return freed;
}

void ConnectionRoom::wakeWaiters() {
  for (RoomLink* l = waiters_.first(); l != nullptr;) {
    RoomLink* next = RoomList::after(*l);
    waiters_.remove(*l);
    static_cast<Waiter*>(l)->wake();
    l = next;
  }
}

bool RequestCharge::begin(ThreadShare& share, size_t held) {
  share_ = &share;
  charged_ = 0;
  forgiven_ = false;
  if (!share.tryTake(kRequestCost + held)) return false;
  charged_ = kRequestCost + held;
  return true;
}

bool RequestCharge::tryRaise(size_t held) {
  const size_t want = kRequestCost + held;
  if (want <= charged_) {
    lowerTo(held);
    return true;
  }
  if (forgiven_) return false;
  if (share_ == nullptr) return true;
  if (!share_->tryTake(want - charged_)) return false;
  charged_ = want;
  return true;
}

void RequestCharge::raiseAnyway(size_t held) {
  const size_t want = kRequestCost + held;
  if (want <= charged_) return lowerTo(held);
  if (share_ == nullptr || forgiven_) return;
  share_->take(want - charged_);
  charged_ = want;
}

void RequestCharge::lowerTo(size_t held) {
  const size_t want = kRequestCost + held;
  if (want >= charged_ || share_ == nullptr) return;
  share_->give(charged_ - want);
  charged_ = want;
}

void RequestCharge::end() {
  if (share_ != nullptr && charged_ > 0) share_->give(charged_);
  charged_ = 0;
  share_ = nullptr;
}

void RequestCharge::forgive() {
  end();
  forgiven_ = true;
}

}  // namespace vedur::api
