#include "consensus/pos/registry.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>

#include "consensus/pos/registry_impl.hpp"
#include "support/atomic_field.hpp"
#include "support/memory_budget.hpp"
#include "token/token.hpp"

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
}  // namespace

Registry::Registry(token::Token& payer, AddressBook& book, MemoryBudget& budget)
    : impl_(std::make_unique<Impl>(payer, book, budget)) {}
Registry::~Registry() = default;

Result Registry::StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                             std::string_view stakeType) {
  return impl_->StakeTokens(address, target, amount, stakeType);
}
Result Registry::UnstakeTokens(std::string_view address, uint64_t amount) {
  return impl_->UnstakeTokens(address, amount);
}
void Registry::expectStaker(std::string_view address) const {
  const AddressBook& book = *impl_->book_;
  book.prefetchSlot(book.hashed(address));
}
EpochRewards Registry::DistributeRewards(int64_t epoch, token::Token& token) {
  const auto began = std::chrono::steady_clock::now();
  EpochRewards made = impl_->DistributeRewards(epoch, token);
  impl_->noteDistribution(made.size(), std::chrono::steady_clock::now() - began);
  return made;
}
std::optional<ClaimResult> Registry::ClaimRewards(std::string_view address) {
  return impl_->ClaimRewards(*this, address);
}
std::optional<PendingClaim> Registry::HoldRewards(std::string_view address) {
  return impl_->HoldRewards(*this, address);
}
std::optional<Validator> Registry::validator(std::string_view address) const {
  return impl_->validator(address);
}
std::optional<Stake> Registry::stake(std::string_view address) const {
  return impl_->stake(address);
}
std::vector<Reward> Registry::rewards() const {
  return impl_->rewards();
}
size_t Registry::validatorCount() const {
  return impl_->validatorCount();
}
size_t Registry::stakeCount() const {
  return impl_->stakeCount();
}
void Registry::setPublicationListener(std::function<void()> listener) {
  std::lock_guard lock(impl_->listenerMu_);
  impl_->publicationListener_ = std::move(listener);
}

Registry::Figures Registry::figures() const {
  return impl_->figures();
}

void Registry::setDistributionHookForTesting(std::function<void(DistributionStep)> hook) {
  impl_->distributionHook_ = std::move(hook);
}

Registry::Impl::Impl(token::Token& payer, AddressBook& book, MemoryBudget& budget)
    : book_(&book),
      ledger_(std::make_unique<RewardLedger>(budget, stripes_)),
      payer_(&payer),
      budget_(budget),
      emptyAddress_(book.intern("")) {
  // Payments name payees by their ids in the token's book: it must be this one.
  if (&payer.book() != &book) {
    throw std::invalid_argument("a registry pays only into a token that shares its address book");
  }
  if (emptyAddress_ == AddressBook::kNone) throw std::bad_alloc();
}

// The texts a stake takes before the lock. What the stake keeps, it takes over; the rest, and
// whatever the record it replaced held, is let go when the stake returns, outside the lock.
class Registry::Impl::Held {
 public:
  explicit Held(Impl& r) : r_(r) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (typeHolds_ != 0) r_.texts_.release(type_ - kFirstOddCode, typeHolds_);
    if (isLoose(target_)) r_.texts_.release(target_ & ~kLoose);
    r_.releaseRecord(oldType_, oldTarget_);
  }

  // An odd type is held twice: once for the stake record, once for a delegation copy.
  bool takeType(std::string_view stakeType) {
    if (stakeType == kValidatorType) {
      type_ = kValidatorCode;
    } else if (stakeType == kDelegatorType) {
      type_ = kDelegatorCode;
    } else {
      const SharedTexts::Code code = r_.texts_.acquire(stakeType, 2);
      if (code == SharedTexts::kNone) return false;
      type_ = kFirstOddCode + code;
      typeHolds_ = 2;
    }
    return true;
  }

  // A target that the book knows costs nothing more: a validator's address always is known.
  // Any other text is held only as long as the record that names it.
  bool takeTarget(std::string_view target) {
    if (isLoose(target_)) r_.texts_.release(target_ & ~kLoose);
    // The target's account is read next: fetched while the book still compares its bytes.
    if (target.empty()) {
      target_ = r_.emptyAddress_;
    } else {
      hashedTarget_.emplace(r_.book_->hashed(target));
      target_ = r_.book_->find(*hashedTarget_, [this](Id id) {
        if (const Account* a = r_.unlockedAccount(id)) __builtin_prefetch(a);
      });
    }
    if (target_ != AddressBook::kNone) return r_.accounts_.ensure(target_);
    const SharedTexts::Code code = r_.texts_.acquire(target);
    target_ = code == SharedTexts::kNone ? AddressBook::kNone : (kLoose | code);
    return code != SharedTexts::kNone;
  }

  uint32_t type() const { return type_; }
  Id target() const { return target_; }
  // For a target the book did not know when it was taken: whether it still does not.
  bool targetStillUnknown() const { return r_.book_->find(*hashedTarget_) == AddressBook::kNone; }

  // The record now holds the type and target; a copy holds the type once more.
  void keepInRecord(const Account& replaced) {
    if (replaced.stakeAmount != 0) {
      oldType_ = replaced.stakeType;
      oldTarget_ = replaced.stakeTarget;
    }
    if (typeHolds_ != 0) --typeHolds_;
    target_ = AddressBook::kNone;
  }
  void keepInCopy() {
    if (typeHolds_ != 0) --typeHolds_;
  }

 private:
  Impl& r_;
  uint32_t type_ = kValidatorCode;
  uint32_t typeHolds_ = 0;
  Id target_ = AddressBook::kNone;
  std::optional<AddressBook::Hashed> hashedTarget_;
  uint32_t oldType_ = kValidatorCode;
  Id oldTarget_ = AddressBook::kNone;
};

void Registry::Impl::releaseRecord(uint32_t type, Id target) {
  if (type >= kFirstOddCode) texts_.release(type - kFirstOddCode);
  if (isLoose(target)) texts_.release(target & ~kLoose);
}

std::string Registry::Impl::typeText(uint32_t code) const {
  if (code == kValidatorCode) return std::string(kValidatorType);
  if (code == kDelegatorCode) return std::string(kDelegatorType);
  return *texts_.text(code - kFirstOddCode);
}

std::string Registry::Impl::targetText(Id target) const {
  if (isLoose(target)) return *texts_.text(target & ~kLoose);
  return std::string(book_->view(target));
}

Registry::Impl::Account* Registry::Impl::account(Id id) {
  // An id interned elsewhere (by the token ledger, or another registry sharing the book) may lie
  // in a chunk this registry never made: such an address has no state here.
  if (id == AddressBook::kNone || isLoose(id)) return nullptr;
  stripes_.assertHeld(id);
  return const_cast<Account*>(accounts_.peek(id));
}

// A stripe's next block of validator slots, linked onto its run, with the slots' snapshots.
bool Registry::Impl::takeValidatorBlock(Run& run) {
  std::lock_guard append(appendMu_);
  const uint32_t block = validatorBlocks_;
  const uint64_t end = uint64_t{block + 1} * kSlotBlock;
  if (end > ChunkedArray<ValidatorRecord>::kCapacity ||
      !validators_.ensure(static_cast<uint32_t>(end - 1)) ||
      !snapshots_.ensure(static_cast<uint32_t>(end - 1)) || !nextBlock_.ensure(block)) {
    return false;
  }
  validatorBlocks_ = block + 1;
  if (run.lastBlock != 0) {
    nextBlock_[run.lastBlock - 1] = block + 1;
  } else {
    run.firstBlock = block + 1;
  }
  run.lastBlock = block + 1;
  run.validatorNext = block * kSlotBlock;
  return true;
}

bool Registry::Impl::takeCopyBlock(Run& run) {
  std::lock_guard append(appendMu_);
  const uint64_t end = uint64_t{copyBlocks_ + 1} * kSlotBlock;
  if (end > ChunkedArray<Copy>::kCapacity || !copies_.ensure(static_cast<uint32_t>(end - 1))) {
    return false;
  }
  run.copyNext = copyBlocks_ * kSlotBlock;
  run.copyEnd = static_cast<uint32_t>(end);
  ++copyBlocks_;
  return true;
}

// Room for the records and mints of a stripe's next payments, from room reserved in larger
// blocks: rarely more than a check, since the chunks are usually made ahead by now.
bool Registry::Impl::takeRoom(Run& run) {
  std::lock_guard append(appendMu_);
  if (paymentRoom_ - roomGiven_ < kStripeRoomBlock) {
    if (!ledger_->roomForRecords(paymentRoom_ + kPaymentRoomBlock - 1)) return false;
    if (!payer_->reserveMints(kPaymentRoomBlock)) return false;
    paymentRoom_ += kPaymentRoomBlock;
  }
  roomGiven_ += kStripeRoomBlock;
  run.room += kStripeRoomBlock;
  return true;
}

Result Registry::Impl::StakeTokens(std::string_view address, std::string_view target,
                                   uint64_t amount, std::string_view stakeType) {
  if (amount == 0) return Result::failure(kErrStakeNotPositive);
  const bool asValidator = stakeType == kValidatorType;
  if (asValidator && amount < kMinValidatorStake) return Result::failure(kErrBelowMinimum);
  const Result noRoom = Result::noRoom(kErrNoRoom);

  // Everything that hashes, allocates or copies happens before the lock.
  Held held(*this);
  const Id staker = prepareStake(held, address, target, stakeType, asValidator);
  if (staker == AddressBook::kNone) return noRoom;

  // The staker's stripe, and a delegation's validator's. Destroyed before `held`, which lets go
  // of texts outside every lock.
  StripedMutex::Pair stripes;
  if (!lockForStake(held, stripes, staker, target, asValidator)) return noRoom;
  Account& acc = *account(staker);
  touchForWriting(acc);  // a new address's record is read before it is written
  Run& run = runOf(staker);
  ValidatorRecord* targetRecord = nullptr;
  if (!asValidator && !isLoose(held.target())) {
    if (uint32_t v = account(held.target())->validator; v != 0) {
      targetRecord = &validators_[v - 1];
    }
    // Refused before anything is stored, so an overflowing delegation changes nothing.
    if (targetRecord != nullptr && targetRecord->TotalStake > ~amount) {
      return Result::failure(kErrTotalStakeOverflow);
    }
  }
  // Room for all this stake may add, before its first write: a refusal changes nothing.
  const bool newValidator = asValidator && acc.validator == 0;
  const bool newCopy = targetRecord != nullptr;
  if (!roomForStake(run, staker, newValidator, newCopy)) return noRoom;

  if (acc.stakeAmount == 0) ++stripes_.of(staker).count;
  const Id targetId = held.target();
  held.keepInRecord(acc);  // from here on the record holds the target, not `held`
  acc.stakeAmount = amount;
  acc.stakeType = held.type();
  acc.stakeTarget = targetId;
  if (asValidator) {
    recordValidator(run, acc, staker, amount);
    return Result::success();
  }
  // The stake record stays in place even when the target has no validator record.
  if (targetRecord == nullptr) return Result::failure(kErrValidatorNotFound);
  recordDelegation(run, acc, staker, *targetRecord, amount, held);
  return Result::success();
}

// Takes the stripes a stake writes under. False when the target, taken again, finds no room.
bool Registry::Impl::lockForStake(Held& held, StripedMutex::Pair& stripes, Id staker,
                                  std::string_view target, bool asValidator) {
  for (;;) {
    const bool knownTarget = !asValidator && !isLoose(held.target());
    stripes.lock(stripes_, staker, knownTarget ? held.target() : staker);
    if (asValidator || knownTarget) return true;
    // A target the book did not know when it was taken may have been added since, and be a
    // validator by now. Looked up again under the staker's stripe: still unknown, it can be no
    // validator, and the stake's "not found" takes effect at this look-up. A validator made after
    // it is later than this stake for every client, since the stake's own record is seen only
    // under the stripe it holds until it is done.
    if (held.targetStillUnknown()) return true;
    stripes.unlock();
    if (!held.takeTarget(target)) return false;
  }
}

// Takes the stake's type and target, and the staker's address with room for its state. The
// staker's slot in the address book is fetched first and the target looked up meanwhile; then
// the target's validator record is on its way while the staker is interned. Each step would
// otherwise wait for the memory of the one before. Returns the staker's id, or kNone when
// something found no room.
Registry::Impl::Id Registry::Impl::prepareStake(Held& held, std::string_view address,
                                                std::string_view target, std::string_view stakeType,
                                                bool asValidator) {
  const AddressBook::Hashed staker = book_->hashed(address);
  book_->prefetchSlot(staker);
  if (!held.takeType(stakeType) || !held.takeTarget(target)) return AddressBook::kNone;
  if (!asValidator && !isLoose(held.target())) {
    if (uint32_t v = loadField(unlockedAccount(held.target())->validator); v != 0) {
      __builtin_prefetch(&validators_[v - 1], 1);
    }
  }
  const Id id = book_->intern(staker);
  if (id == AddressBook::kNone || !accounts_.ensure(id)) return AddressBook::kNone;
  if (!payer_->reserveBalance(id)) return AddressBook::kNone;
  __builtin_prefetch(unlockedAccount(id), 1);
  return id;
}

// Room for a new validator record and its snapshot, a new delegation copy, and the payment
// either will take at the distribution, under the staker's stripe, from blocks its run holds.
bool Registry::Impl::roomForStake(Run& run, Id staker, bool newValidator, bool newCopy) {
  if (!(newValidator || newCopy)) return true;
  if (newValidator && run.validatorNext == run.lastBlock * kSlotBlock && !takeValidatorBlock(run)) {
    return false;
  }
  if (newCopy && run.copyNext == run.copyEnd && !takeCopyBlock(run)) return false;
  return ledger_->roomForPayee(staker) && (run.payments < run.room || takeRoom(run));
}

void Registry::Impl::recordValidator(Run& run, Account& acc, Id staker, uint64_t amount) {
  if (acc.validator == 0) {
    const uint32_t index = run.validatorNext++;
    ValidatorRecord& fresh = validators_[index];
    fresh.address = staker;
    // Read under the stripe, so a run's records are in the order of their clock readings. The
    // clock is monotonic across CPUs, so a stake that returned before another began has the
    // earlier reading; two readings can be equal only within one tick of it (a nanosecond),
    // far less than the lock handover and the whole preparation of a stake that lie between
    // two such stakes.
    fresh.made = std::chrono::steady_clock::now().time_since_epoch().count();
    // Written once, and read outside the lock only to prefetch.
    storeField(acc.validator, index + 1);
    acc.payable = 1;
    ++run.payments;
    ++run.validators;
  }
  // A new record replaces the old one whole: its delegations and total are dropped.
  ValidatorRecord& record = validators_[acc.validator - 1];
  record.TotalStake = amount;
  record.head = record.tail = record.count = 0;
  record.Active = true;
  record.LastActive = 0;
}

// Appends a copy of the delegation to the validator's chain; the copy is never changed again.
// Its slot comes from the staker's stripe: a chain links its copies wherever they lie.
void Registry::Impl::recordDelegation(Run& run, Account& acc, Id staker, ValidatorRecord& validator,
                                      uint64_t amount, Held& held) {
  const uint32_t index = run.copyNext++;
  copies_[index] = Copy{amount, staker, held.type(), 0};
  held.keepInCopy();
  ++run.payments;
  ++run.copies;
  if (validator.tail != 0) {
    copies_[validator.tail - 1].next = index + 1;
  } else {
    validator.head = index + 1;
  }
  validator.tail = index + 1;
  ++validator.count;
  validator.TotalStake += amount;
  acc.payable = 1;
}

Result Registry::Impl::UnstakeTokens(std::string_view address, uint64_t amount) {
  const Id staker = book_->find(address);
  // A delegation whose target the book did not know when it was made names it by text; the
  // text is looked up outside the lock, then the lock is taken again to use what was found.
  std::shared_ptr<const std::string> looseSeen;
  Id looseFound = AddressBook::kNone;
  uint32_t releaseType = kValidatorCode;
  Id releaseTarget = AddressBook::kNone;
  {
    // The staker's stripe, and for a delegation its validator's, which is known only once the
    // staker's record is read: when it lies in another stripe, both are taken in order and the
    // record is read again.
    StripedMutex::Pair stripes;
    Id also = staker;
    Account* acc = nullptr;
    Id targetId = AddressBook::kNone;
    for (;;) {
      stripes.lock(stripes_, staker, also);
      acc = account(staker);
      if (acc == nullptr || acc->stakeAmount == 0 || acc->stakeAmount < amount) {
        return Result::failure(kErrInsufficientStake);
      }
      if (acc->stakeType != kDelegatorCode) break;
      targetId = acc->stakeTarget;
      if (isLoose(targetId)) {
        std::shared_ptr<const std::string> text = texts_.text(targetId & ~kLoose);
        if (text != looseSeen) {
          looseSeen = std::move(text);
          stripes.unlock();
          looseFound = book_->find(*looseSeen);
          if (looseFound != AddressBook::kNone) also = looseFound;
          continue;
        }
        targetId = looseFound;
      }
      if (targetId == AddressBook::kNone || stripes.covers(stripes_, targetId)) break;
      also = targetId;
      stripes.unlock();
    }
    acc->stakeAmount -= amount;
    lowerTotalStake(*acc, targetId, amount);

    if (acc->stakeAmount == 0) {
      --stripes_.of(staker).count;
      releaseType = acc->stakeType;
      releaseTarget = acc->stakeTarget;
    }
  }
  releaseRecord(releaseType, releaseTarget);
  return Result::success();
}

// A stake may name no validator record (a delegation whose target was never found, or a
// delegation under another type text by an address that is no validator): the stake itself is
// still reduced as asked, and there is no total to adjust.
void Registry::Impl::lowerTotalStake(const Account& acc, Id targetId, uint64_t amount) {
  if (acc.stakeType == kDelegatorCode) {
    const Account* target = account(targetId);
    if (target != nullptr && target->validator != 0) {
      ValidatorRecord& v = validators_[target->validator - 1];
      v.TotalStake = subtractClamped(v.TotalStake, amount);
    }
  } else if (acc.validator != 0) {
    ValidatorRecord& v = validators_[acc.validator - 1];
    v.TotalStake = subtractClamped(v.TotalStake, amount);
    if (v.TotalStake == 0) v.Active = false;
  }
}

std::optional<Validator> Registry::Impl::validator(std::string_view address) const {
  const Id id = book_->find(address);
  StripedMutex::Pair stripe;
  stripe.lock(stripes_, id, id);
  const Account* acc = account(id);
  if (acc == nullptr || acc->validator == 0) return std::nullopt;
  const ValidatorRecord& r = validators_[acc->validator - 1];
  Validator out{std::string(address), r.TotalStake, {}, kCommission, r.Active, r.LastActive};
  out.Delegators.reserve(r.count);
  for (uint32_t c = r.head, n = 0; n < r.count; ++n) {
    const Copy& copy = copies_[c - 1];
    out.Delegators.push_back(Stake{std::string(book_->view(copy.staker)), copy.amount,
                                   typeText(copy.type), std::string(address)});
    c = copy.next;
  }
  return out;
}

std::optional<Stake> Registry::Impl::stake(std::string_view address) const {
  const Id id = book_->find(address);
  StripedMutex::Pair stripe;
  stripe.lock(stripes_, id, id);
  const Account* acc = account(id);
  if (acc == nullptr || acc->stakeAmount == 0) return std::nullopt;
  return Stake{std::string(address), acc->stakeAmount, typeText(acc->stakeType),
               targetText(acc->stakeTarget)};
}

}  // namespace vedur::pos
