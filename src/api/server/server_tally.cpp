#include "api/server/server_tally.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "api/server/handler.hpp"

namespace vedur::api {

namespace {

struct Block {
  std::array<std::atomic<uint64_t>, kRouteSlots * kStatusSlots> replies{};
  std::array<std::atomic<uint64_t>, kServerEvents> events{};
};

// Only the owning thread writes a block, so a plain load and store make the increment: no
// locked instruction, and a scrape's relaxed read sees some recent value.
void bump(std::atomic<uint64_t>& count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Blocks are handed to threads as they first count and taken back, counts and all, when they
// end; a later thread goes on counting in one, so sums never go back.
class Blocks {
 public:
  Block* take() {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      Block* b = spare_.back();
      spare_.pop_back();
      return b;
    }
    all_.reserve(all_.size() + 1);
    spare_.reserve(all_.size() + 1);  // so that give() never allocates
    all_.push_back(new Block());
    return all_.back();
  }
  void give(Block* b) {
    std::lock_guard lock(mu_);
    spare_.push_back(b);
  }
  TallySums sum() {
    TallySums out;
    std::lock_guard lock(mu_);
    for (const Block* b : all_) {
      for (size_t r = 0; r < kRouteSlots; ++r) {
        for (size_t s = 0; s < kStatusSlots; ++s)
          out.replies[r][s] += b->replies[r * kStatusSlots + s].load(std::memory_order_relaxed);
      }
      for (size_t e = 0; e < kServerEvents; ++e)
        out.events[e] += b->events[e].load(std::memory_order_relaxed);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Block*> all_;
  std::vector<Block*> spare_;
};

// Never destroyed: threads that end while the process exits still give their blocks back.
Blocks& blocks() {
  static auto* b = new Blocks;
  return *b;
}

struct ThreadBlock {
  Block* block = blocks().take();
  ~ThreadBlock() { blocks().give(block); }
};

Block* localBlock() noexcept {
  try {
    thread_local ThreadBlock mine;
    return mine.block;
  } catch (...) {
    return nullptr;  // tried again at the thread's next count
  }
}

constexpr std::array<std::string_view, kRouteSlots> kRoutePaths = {"/stake", "/unstake",
                                                                   "/claim-rewards", "other"};

}  // namespace

std::string_view routeLabel(RouteSlot slot) {
  return kRoutePaths[static_cast<size_t>(slot)];
}

RouteSlot routeSlotOf(const Route* route) {
  if (route == nullptr) return RouteSlot::kOther;
  for (size_t i = 0; i + 1 < kRouteSlots; ++i) {
    if (route->path == kRoutePaths[i]) return static_cast<RouteSlot>(i);
  }
  return RouteSlot::kOther;
}

void countReply(const Route* route, int status) noexcept {
  if (status < kFirstStatus || status >= kFirstStatus + static_cast<int>(kStatusSlots)) return;
  Block* b = localBlock();
  if (b == nullptr) return;
  const size_t slot = static_cast<size_t>(routeSlotOf(route));
  bump(b->replies[slot * kStatusSlots + static_cast<size_t>(status - kFirstStatus)]);
}

void countEvent(ServerEvent event) noexcept {
  Block* b = localBlock();
  if (b == nullptr) return;
  bump(b->events[static_cast<size_t>(event)]);
}

TallySums sumTallies() {
  return blocks().sum();
}

}  // namespace vedur::api
