#include "consensus/pos/registry.hpp"
#include "consensus/pos/registry_impl.hpp"

namespace vedur::pos {

size_t Registry::Impl::validatorCount() const {
  const StripedMutex::All all(stripes_);
  size_t sum = 0;
  for (const Run& run : runs_) sum += run.validators;
  return sum;
}

size_t Registry::Impl::stakeCount() const {
  const StripedMutex::All all(stripes_);
  uint64_t sum = 0;
  for (uint32_t s = 0; s < StripedMutex::kStripes; ++s) sum += stripes_.at(s).count;
  return sum;
}

Registry::Figures Registry::Impl::figures() const {
  Figures f;
  {
    const StripedMutex::All all(stripes_);
    for (uint32_t s = 0; s < StripedMutex::kStripes; ++s) {
      const StripedMutex::Stripe& stripe = stripes_.at(s);
      f.stakes += stripe.count;
      f.claimedRecords += stripe.claimed;
    }
    for (const Run& run : runs_) {
      f.validators += run.validators;
      f.delegationCopies += run.copies;
    }
    f.rewardRecords = ledger_->published();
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
