#include "consensus/pos/registry.hpp"

#include <atomic>

namespace vedur::pos {

namespace {
constexpr std::string_view kValidatorType = "validator";
constexpr std::string_view kDelegatorType = "delegator";
constexpr uint32_t kValidatorCode = 0;
constexpr uint32_t kDelegatorCode = 1;
constexpr uint32_t kFirstOddCode = 2;

// Withdrawals never take a total below zero: a total can be smaller than a stake recorded
// against it once the validator re-staked and so reset its total.
uint64_t subtractClamped(uint64_t total, uint64_t amount) {
  return amount > total ? 0 : total - amount;
}

// A validator index is written once and read outside the lock only to prefetch; atomic access
// keeps that read well-defined.
uint32_t loadOnce(const uint32_t& field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}
void storeOnce(uint32_t& field, uint32_t value) {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}
}  // namespace

Registry::Registry() : Registry(std::make_shared<AddressBook>()) {}

Registry::Registry(std::shared_ptr<AddressBook> book)
    : book_(std::move(book)), emptyAddress_(book_->intern("")) {}

Registry::~Registry() = default;

uint32_t Registry::typeCode(std::string_view stakeType) {
  if (stakeType == kValidatorType) return kValidatorCode;
  if (stakeType == kDelegatorType) return kDelegatorCode;
  std::lock_guard lock(typesMu_);
  if (auto it = oddTypeCodes_.find(stakeType); it != oddTypeCodes_.end()) return it->second;
  const auto code = static_cast<uint32_t>(kFirstOddCode + oddTypes_.size());
  const std::string& stored = oddTypes_.emplace_back(stakeType);
  oddTypeCodes_.emplace(stored, code);
  return code;
}

std::string Registry::typeText(uint32_t code) const {
  if (code == kValidatorCode) return std::string(kValidatorType);
  if (code == kDelegatorCode) return std::string(kDelegatorType);
  std::lock_guard lock(typesMu_);
  return oddTypes_[code - kFirstOddCode];
}

Registry::Account* Registry::account(Id id) {
  // An id interned elsewhere (by the token ledger, or another registry sharing the book) may lie
  // in a chunk this registry never made: such an address has no state here.
  return id == AddressBook::kNone ? nullptr : const_cast<Account*>(accounts_.peek(id));
}

Result Registry::StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                             std::string_view stakeType) {
  if (amount == 0) return Result::failure(kErrStakeNotPositive);
  const bool asValidator = stakeType == kValidatorType;
  if (asValidator && amount < kMinValidatorStake) return Result::failure(kErrBelowMinimum);

  // Everything that hashes, allocates or copies happens here, before the lock. The target comes
  // first: its validator record can then be on its way while the staker is looked up.
  const uint32_t type = typeCode(stakeType);
  // Most validator stakes name no target: every thread would meet in the empty text's shard.
  const Id targetId = target.empty() ? emptyAddress_ : book_->intern(target);
  accounts_.ensure(targetId);
  if (!asValidator) {
    if (uint32_t v = loadOnce(accounts_[targetId].validator); v != 0) {
      __builtin_prefetch(&validators_[v - 1], 1);
    }
  }
  const Id staker = book_->intern(address);
  accounts_.ensure(staker);
  __builtin_prefetch(&accounts_[staker], 1);

  std::lock_guard lock(mu_);
  Account& acc = accounts_[staker];
  ValidatorRecord* targetRecord = nullptr;
  if (!asValidator) {
    if (uint32_t v = accounts_[targetId].validator; v != 0) targetRecord = &validators_[v - 1];
    // Refused before anything is stored, so an overflowing delegation changes nothing.
    if (targetRecord != nullptr && targetRecord->TotalStake > ~amount) {
      return Result::failure(kErrTotalStakeOverflow);
    }
  }

  if (acc.stakeAmount == 0) ++stakeCount_;
  acc.stakeAmount = amount;
  acc.stakeType = type;
  acc.stakeTarget = targetId;

  if (asValidator) {
    if (acc.validator == 0) {
      const uint32_t index = validatorCount_.load(std::memory_order_relaxed);
      validators_.ensure(index);
      ValidatorRecord& fresh = validators_[index];
      fresh.address = staker;
      fresh.Commission = kCommission;
      validatorCount_.store(index + 1, std::memory_order_relaxed);
      storeOnce(acc.validator, index + 1);
      acc.payable = 1;
    }
    // A new record replaces the old one whole: its delegations and total are dropped.
    ValidatorRecord& record = validators_[acc.validator - 1];
    record.TotalStake = amount;
    record.head = record.tail = record.count = 0;
    record.Active = true;
    record.LastActive = 0;
    return Result::success();
  }

  // The stake record stays in place even when the target has no validator record.
  if (targetRecord == nullptr) return Result::failure(kErrValidatorNotFound);
  const uint32_t index = copyCount_;
  copies_.ensure(index);
  copies_[index] = Copy{amount, staker, type, 0};
  copyCount_ = index + 1;
  if (targetRecord->tail != 0) {
    copies_[targetRecord->tail - 1].next = index + 1;
  } else {
    targetRecord->head = index + 1;
  }
  targetRecord->tail = index + 1;
  ++targetRecord->count;
  targetRecord->TotalStake += amount;
  acc.payable = 1;
  return Result::success();
}

Result Registry::UnstakeTokens(std::string_view address, uint64_t amount) {
  const Id staker = book_->find(address);
  std::lock_guard lock(mu_);
  Account* acc = account(staker);
  if (acc == nullptr || acc->stakeAmount == 0 || acc->stakeAmount < amount) {
    return Result::failure(kErrInsufficientStake);
  }
  acc->stakeAmount -= amount;

  // A stake may name no validator record (a delegation whose target was never found, or a
  // delegation under another type text by an address that is no validator): the stake itself is
  // still reduced as asked, and there is no total to adjust.
  if (acc->stakeType == kDelegatorCode) {
    const Account* target = account(acc->stakeTarget);
    if (target != nullptr && target->validator != 0) {
      ValidatorRecord& v = validators_[target->validator - 1];
      v.TotalStake = subtractClamped(v.TotalStake, amount);
    }
  } else if (acc->validator != 0) {
    ValidatorRecord& v = validators_[acc->validator - 1];
    v.TotalStake = subtractClamped(v.TotalStake, amount);
    if (v.TotalStake == 0) v.Active = false;
  }

  if (acc->stakeAmount == 0) --stakeCount_;
  return Result::success();
}

std::optional<Validator> Registry::validator(std::string_view address) const {
  const Id id = book_->find(address);
  std::lock_guard lock(mu_);
  const Account* acc = account(id);
  if (acc == nullptr || acc->validator == 0) return std::nullopt;
  const ValidatorRecord& r = validators_[acc->validator - 1];
  Validator out{std::string(address), r.TotalStake, {}, r.Commission, r.Active, r.LastActive};
  out.Delegators.reserve(r.count);
  for (uint32_t c = r.head, n = 0; n < r.count; ++n) {
    const Copy& copy = copies_[c - 1];
    out.Delegators.push_back(Stake{std::string(book_->view(copy.staker)), copy.amount,
                                   typeText(copy.type), std::string(address)});
    c = copy.next;
  }
  return out;
}

std::optional<Stake> Registry::stake(std::string_view address) const {
  const Id id = book_->find(address);
  std::lock_guard lock(mu_);
  const Account* acc = account(id);
  if (acc == nullptr || acc->stakeAmount == 0) return std::nullopt;
  return Stake{std::string(address), acc->stakeAmount, typeText(acc->stakeType),
               std::string(book_->view(acc->stakeTarget))};
}

size_t Registry::validatorCount() const {
  std::lock_guard lock(mu_);
  return validatorCount_.load(std::memory_order_relaxed);
}

size_t Registry::stakeCount() const {
  std::lock_guard lock(mu_);
  return stakeCount_;
}

}  // namespace vedur::pos
