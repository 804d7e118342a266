#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/pos/reward_ledger.hpp"
#include "consensus/pos/types.hpp"
#include "support/result.hpp"
#include "support/string_map.hpp"

namespace vedur::token {
class Token;
}

namespace vedur::pos {

inline constexpr std::string_view kErrStakeNotPositive = "stake amount must be positive";
inline constexpr std::string_view kErrBelowMinimum = "minimum validator stake is 1000 DevizI";
inline constexpr std::string_view kErrValidatorNotFound = "validator not found";
inline constexpr std::string_view kErrInsufficientStake = "insufficient stake";
inline constexpr std::string_view kErrTotalStakeOverflow =
    "stake amount would overflow the validator's total stake";
inline constexpr std::string_view kErrNoRewards = "no rewards available";

inline constexpr uint64_t kMinValidatorStake = 1000;
inline constexpr double kCommission = 0.1;
inline constexpr double kInflationRate = 0.05;
inline constexpr double kDaysPerYear = 365.0;

struct ClaimResult {
  Result status;
  std::vector<Reward> rewards;
};

// The proof-of-stake state: stakes, validators and the reward ledger beside them. One mutex
// serialises every operation, each of which runs whole; no operation does I/O under it.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                     std::string_view stakeType);
  Result UnstakeTokens(std::string_view address, uint64_t amount);

  // Mints the epoch's inflation to validators and their delegators and records each payment.
  // Returns the records this call made.
  std::vector<Reward> DistributeRewards(int64_t epoch, token::Token& token);

  // Removes and returns every reward recorded for `address`, in ledger order.
  ClaimResult ClaimRewards(std::string_view address);

  // Copies taken under the lock, for tests, benchmarks and tools.
  std::optional<Validator> validator(std::string_view address) const;
  std::optional<Stake> stake(std::string_view address) const;
  std::vector<Reward> rewards() const;
  size_t validatorCount() const;
  size_t stakeCount() const;

 private:
  mutable std::mutex mu_;
  ShardedStringMap<Validator> Validators;
  // Distribution order: validators in the order their addresses first staked as "validator".
  // Records are never removed and stored values never move, so the pointers stay valid. A deque
  // grows without copying what it holds, so a millionth validator costs no more than the first.
  std::deque<Validator*> validatorOrder_;
  ShardedStringMap<Stake> Stakes;
  RewardLedger Rewards;
};

}  // namespace vedur::pos
