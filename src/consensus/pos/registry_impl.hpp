#pragma once

// The registry's storage and the code that works on it, seen only by the registry's own files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/pos/registry.hpp"
#include "consensus/pos/reward_ledger.hpp"
#include "support/address_book.hpp"
#include "support/checked_mutex.hpp"
#include "support/chunked_array.hpp"
#include "support/shared_texts.hpp"
#include "support/striped_mutex.hpp"

namespace vedur::pos {

class Registry::Impl {
 public:
  Impl(token::Token& payer, AddressBook& book, MemoryBudget& budget);

  // Stakes and unstakes: registry.cpp.
  Result StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                     std::string_view stakeType);
  Result UnstakeTokens(std::string_view address, uint64_t amount);
  std::optional<Validator> validator(std::string_view address) const;
  std::optional<Stake> stake(std::string_view address) const;
  size_t validatorCount() const;
  size_t stakeCount() const;

  // The distribution and claims: rewards.cpp.
  EpochRewards DistributeRewards(int64_t epoch, token::Token& token);
  std::optional<PendingClaim> HoldRewards(Registry& owner, std::string_view address);
  std::optional<ClaimResult> ClaimRewards(Registry& owner, std::string_view address);
  void releaseClaim(AddressBook::Id address, uint32_t first);
  std::vector<Reward> rewards() const;
  void settleClaim(AddressBook::Id address, uint32_t last, uint64_t records);

  // Operators' figures: registry_figures.cpp.
  Figures figures() const;
  void noteDistribution(size_t payments, std::chrono::nanoseconds took);

  AddressBook* const book_;
  // An address's account, its validator record and its chain of rewards are kept under the
  // stripe of its id; a delegation takes its staker's and its validator's. Each stripe counts
  // the stakes of its addresses. A distribution's copy and publication take every stripe.
  mutable StripedMutex stripes_;
  std::function<void(DistributionStep)> distributionHook_;
  void tellPublished() noexcept;
  std::mutex listenerMu_;
  std::function<void()> publicationListener_;
  // Read by the lists of records that distributions return, and by pending claims.
  const std::unique_ptr<RewardLedger> ledger_;

 private:
  using Id = AddressBook::Id;

  // One address's part of the registry. All zero for an address with no state, which is what a
  // fresh chunk holds. Indexes are stored plus one, so that zero means none.
  struct Account {
    uint64_t stakeAmount;  // 0: no Stakes entry (a stake is never 0)
    uint32_t stakeType;    // a type code
    Id stakeTarget;        // an address id, or kLoose with a code in texts_
    uint32_t validator;    // written once, when the address first stakes as "validator"
    uint32_t payable;      // has a validator record or a delegation copy: a distribution may pay it
  };

  // A validator record. A "validator" stake by an address that has one resets it in place.
  struct ValidatorRecord {
    uint64_t TotalStake;
    uint32_t head;   // first delegation copy
    uint32_t count;  // copies in the chain
    uint32_t tail;   // last delegation copy
    Id address;
    // Set when the record is made and never written again: every record is made with the same
    // commission, so a distribution may read it while stakes go on.
    double Commission;
    int64_t LastActive;
    bool Active;
  };

  // A delegation copy: written once, then only its link to the next copy is set.
  struct Copy {
    uint64_t amount;
    Id staker;
    uint32_t type;
    uint32_t next;
  };

  // What a distribution copies of each validator under the lock.
  struct Snapshot {
    uint64_t total;
    uint32_t head;
    uint32_t count;
  };

  // What a stake holds before the lock, and lets go of what it did not keep.
  class Held;

  // A stake target that names no address known when it was staked is held in texts_, not the
  // address book, so that it is freed with the record; ids stay below this bit.
  static constexpr Id kLoose = 1u << 31;
  // Payments whose room is taken at once, so that reserving is rare on the stake path.
  static constexpr uint32_t kPaymentRoomBlock = 4096;

  static bool isLoose(Id target) { return target != AddressBook::kNone && (target & kLoose) != 0; }
  std::string typeText(uint32_t code) const;
  std::string targetText(Id target) const;
  // Lets go of what a replaced or removed stake record held.
  void releaseRecord(uint32_t type, Id target);
  // UnstakeTokens' step: the validator total a reduced stake counted in, under its stripes.
  void lowerTotalStake(const Account& acc, Id targetId, uint64_t amount);
  // Room for the record and mint of one more payment, taken in blocks under the lock.
  bool roomForPayment();
  // StakeTokens' steps (registry.cpp).
  Id prepareStake(Held& held, std::string_view address, std::string_view target,
                  std::string_view stakeType, bool asValidator);
  bool lockForStake(Held& held, StripedMutex::Pair& stripes, std::unique_lock<CheckedMutex>& append,
                    Id staker, std::string_view target, bool asValidator, uint32_t validatorsSeen);
  bool roomForStake(Id staker, bool newValidator, bool newCopy);
  void recordValidator(Account& acc, Id staker, uint64_t amount);
  void recordDelegation(Account& acc, Id staker, ValidatorRecord& validator, uint64_t amount,
                        Held& held);
  // The account of `id`, under its stripe (checked); null for an id with no account here.
  // Every read or write of an account's state goes through it.
  Account* account(Id id);
  const Account* account(Id id) const { return const_cast<Impl*>(this)->account(id); }
  // The same outside every lock, for prefetching it and for its validator index, which is
  // written once and read atomically (loadField): nothing else of it may be read this way.
  const Account* unlockedAccount(Id id) const { return accounts_.peek(id); }

  // The distribution's three steps (rewards.cpp).
  struct Copied {
    uint32_t validators;
    uint32_t firstRecord;
  };
  std::optional<Copied> copyTotals();
  bool makeRoomForDistribution(uint32_t payments);
  uint32_t pay(const Copied& copied);
  void publish(uint32_t first, uint32_t next, int64_t epoch);

  // Read by every thread outside the lock, and hardly ever written: kept off the lines that
  // each locked section writes, so that reading them never waits for another core.
  token::Token* const payer_;  // never null
  MemoryBudget& budget_;
  const Id emptyAddress_;
  ChunkedArray<Account> accounts_{&budget_};  // by address id
  // Validators, in the order their addresses first staked as "validator": distribution order.
  ChunkedArray<ValidatorRecord> validators_{&budget_};
  ChunkedArray<Snapshot> snapshots_{&budget_};  // one per validator, made with it
  ChunkedArray<Copy> copies_{&budget_};
  // Odd stake types and loose targets.
  SharedTexts texts_{budget_};

  // Written by every thread that adds a validator or a delegation copy, and only then: their
  // places in the order of validators and of copies, and the room each payment takes. Taken
  // inside the stripes a stake holds, never the other way round.
  alignas(64) mutable CheckedMutex appendMu_;
  std::atomic<uint32_t> validatorCount_{0};
  uint32_t copyCount_ = 0;
  uint32_t payments_ = 0;     // validators and copies: what a distribution may pay
  uint32_t paymentRoom_ = 0;  // payments whose room is reserved

  // Set and cleared under every stripe, so any one stripe is enough to read it.
  alignas(64) bool distributing_ = false;

  alignas(64) std::mutex distributionMu_;  // one distribution at a time
  // Written once a distribution has returned, read by scrapes.
  std::atomic<uint64_t> distributions_{0};
  std::atomic<uint64_t> lastPayments_{0};
  std::atomic<int64_t> lastDurationNanos_{0};
};

}  // namespace vedur::pos
