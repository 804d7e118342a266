#include "consensus/pos/registry.hpp"

namespace vedur::pos {

namespace {
constexpr std::string_view kValidatorType = "validator";
constexpr std::string_view kDelegatorType = "delegator";

// Withdrawals never take a total below zero: a total can be smaller than a stake recorded
// against it once the validator re-staked and so reset its total.
uint64_t subtractClamped(uint64_t total, uint64_t amount) {
  return amount > total ? 0 : total - amount;
}
}  // namespace

Result Registry::StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                             std::string_view stakeType) {
  if (amount == 0) return Result::failure(kErrStakeNotPositive);
  const bool asValidator = stakeType == kValidatorType;
  if (asValidator && amount < kMinValidatorStake) return Result::failure(kErrBelowMinimum);

  std::lock_guard lock(mu_);
  Validator* targetRecord = asValidator ? nullptr : Validators.find(target);
  // Refused before anything is stored, so an overflowing delegation changes nothing.
  if (targetRecord != nullptr && targetRecord->TotalStake > ~amount) {
    return Result::failure(kErrTotalStakeOverflow);
  }

  Stake record{std::string(address), amount, std::string(stakeType), std::string(target)};
  Stakes.insertOrAssign(address, record);

  if (asValidator) {
    auto [stored, isNew] = Validators.insertOrAssign(
        address, Validator{std::string(address), amount, {}, kCommission, true, 0});
    if (isNew) validatorOrder_.push_back(stored);
    return Result::success();
  }

  // The stake record stays in place even when the target has no validator record.
  if (targetRecord == nullptr) return Result::failure(kErrValidatorNotFound);
  targetRecord->Delegators.push_back(std::move(record));
  targetRecord->TotalStake += amount;
  return Result::success();
}

Result Registry::UnstakeTokens(std::string_view address, uint64_t amount) {
  std::lock_guard lock(mu_);
  Stake* found = Stakes.find(address);
  if (found == nullptr || found->Amount < amount) return Result::failure(kErrInsufficientStake);
  Stake& stake = *found;
  stake.Amount -= amount;

  // A stake may name no validator record (a delegation whose target was never found, or a
  // delegation under another type text by an address that is no validator): the stake itself is
  // still reduced as asked, and there is no total to adjust.
  if (stake.Type == kDelegatorType) {
    if (Validator* v = Validators.find(stake.Target)) {
      v->TotalStake = subtractClamped(v->TotalStake, amount);
    }
  } else if (Validator* v = Validators.find(address)) {
    v->TotalStake = subtractClamped(v->TotalStake, amount);
    if (v->TotalStake == 0) v->Active = false;
  }

  if (stake.Amount == 0) Stakes.erase(address);
  return Result::success();
}

std::optional<Validator> Registry::validator(std::string_view address) const {
  std::lock_guard lock(mu_);
  const Validator* v = Validators.find(address);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<Stake> Registry::stake(std::string_view address) const {
  std::lock_guard lock(mu_);
  const Stake* s = Stakes.find(address);
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::vector<Reward> Registry::rewards() const {
  std::lock_guard lock(mu_);
  return Rewards.snapshot();
}

size_t Registry::validatorCount() const {
  std::lock_guard lock(mu_);
  return Validators.size();
}

size_t Registry::stakeCount() const {
  std::lock_guard lock(mu_);
  return Stakes.size();
}

}  // namespace vedur::pos
