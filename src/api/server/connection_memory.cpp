#include "api/server/connection_memory.hpp"

#include <algorithm>

#include "support/memory_watch.hpp"

namespace vedur::api {

void HeldMemory::begin(ConnectionMemory* memory, size_t held) {
  memory_ = memory;
  uncounted_ = std::max(kUncountedBytes, held);
  counted_ = 0;
}

bool HeldMemory::tryHold(size_t held) {
  const size_t want = countable(held);
  if (want <= counted_) {
    settle(held);
    return true;
  }
  if (memory_ == nullptr) return true;
  if (!memory_->share.tryTake(want - counted_)) return false;
  counted_ = want;
  if (memory_->watch != nullptr) memory_->watch->fitted();
  return true;
}

void HeldMemory::holdAnyway(size_t held) {
  const size_t want = countable(held);
  if (want <= counted_) return settle(held);
  if (memory_ != nullptr && memory_->share.take(want - counted_)) counted_ = want;
}

void HeldMemory::settle(size_t held) {
  const size_t want = countable(held);
  if (want >= counted_) return;
  if (memory_ != nullptr) memory_->share.give(counted_ - want);
  counted_ = want;
}

void HeldMemory::end() {
  if (memory_ != nullptr && counted_ > 0) memory_->share.give(counted_);
  counted_ = 0;
}

}  // namespace vedur::api
