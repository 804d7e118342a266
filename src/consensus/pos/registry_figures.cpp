#include "consensus/pos/registry.hpp"
#include "consensus/pos/registry_impl.hpp"

namespace vedur::pos {

Registry::Figures Registry::Impl::figures() const {
  Figures f;
  {
    const StripedMutex::All all(stripes_);
    for (uint32_t s = 0; s < StripedMutex::kStripes; ++s) {
      const StripedMutex::Stripe& stripe = stripes_.at(s);
      f.stakes += stripe.count;
      f.claimedRecords += stripe.claimed;
    }
    f.rewardRecords = ledger_->published();
  }
  {
    // Taken apart from the stripes: stakes take it inside theirs, never the other way round.
    std::lock_guard append(appendMu_);
    f.validators = validatorCount_.load(std::memory_order_relaxed);
    f.delegationCopies = copyCount_;
  }
  f.distributions = distributions_.load(std::memory_order_acquire);
  f.lastPayments = lastPayments_.load(std::memory_order_relaxed);
  f.lastDuration = std::chrono::nanoseconds(lastDurationNanos_.load(std::memory_order_relaxed));
  return f;
}

void Registry::Impl::noteDistribution(size_t payments, std::chrono::nanoseconds took) {
  lastPayments_.store(payments, std::memory_order_relaxed);
  lastDurationNanos_.store(took.count(), std::memory_order_relaxed);
  distributions_.fetch_add(1, std::memory_order_release);
}

}  // namespace vedur::pos
