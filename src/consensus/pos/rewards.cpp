#include <optional>

#include "consensus/pos/registry.hpp"
#include "token/token.hpp"

namespace vedur::pos {

namespace {

// Drops the fraction of a non-negative double. Values that no 64-bit amount can hold (and NaN)
// have no amount at all; their payment is skipped like a refused mint.
std::optional<uint64_t> truncated(double x) {
  if (!(x >= 0.0) || x >= 18446744073709551616.0) return std::nullopt;
  return static_cast<uint64_t>(x);
}

}  // namespace

std::vector<Reward> Registry::DistributeRewards(int64_t epoch, token::Token& token) {
  std::lock_guard lock(mu_);

  // Summed exactly: the sum of many 64-bit totals may not fit in 64 bits.
  __extension__ using Sum = unsigned __int128;
  Sum sum = 0;
  for (const Validator* v : validatorOrder_) sum += v->TotalStake;
  std::vector<Reward> epochRewards;
  // With nothing staked every share would be 0/0: there is nothing to distribute.
  if (sum == 0) return epochRewards;

  const double totalStake = static_cast<double>(sum);
  // Truncated to a whole number of units; kept as a double since that is how it is used and it
  // may exceed 64 bits when the sum does.
  const double newTokens = __builtin_trunc((totalStake * kInflationRate) / kDaysPerYear);

  for (const Validator* v : validatorOrder_) {
    auto validatorReward = truncated(
        (1.0 - v->Commission) * ((static_cast<double>(v->TotalStake) * newTokens) / totalStake));
    if (!validatorReward || !token.Mint(v->Address, *validatorReward)) continue;
    epochRewards.push_back(Reward{v->Address, *validatorReward, epoch});

    for (const Stake& d : v->Delegators) {
      auto delegatorReward =
          truncated(((static_cast<double>(d.Amount) * newTokens) / totalStake) * v->Commission);
      if (!delegatorReward || !token.Mint(d.Address, *delegatorReward)) continue;
      epochRewards.push_back(Reward{d.Address, *delegatorReward, epoch});
    }
  }

  for (const Reward& r : epochRewards) Rewards.append(r);
  return epochRewards;
}

ClaimResult Registry::ClaimRewards(std::string_view address) {
  std::lock_guard lock(mu_);
  std::vector<Reward> userRewards = Rewards.take(address);
  if (userRewards.empty()) return {Result::failure(kErrNoRewards), {}};
  return {Result::success(), std::move(userRewards)};
}

}  // namespace vedur::pos
