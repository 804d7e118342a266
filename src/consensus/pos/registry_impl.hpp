#pragma once

// The registry's storage and the code that works on it, seen only by the registry's own files.

#include <array>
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

  // The distribution and claims: rewards.cpp.
  EpochRewards DistributeRewards(int64_t epoch, token::Token& token);
  std::optional<PendingClaim> HoldRewards(Registry& owner, std::string_view address);
  std::optional<ClaimResult> ClaimRewards(Registry& owner, std::string_view address);
  void releaseClaim(AddressBook::Id address, uint32_t first);
  std::vector<Reward> rewards() const;
  void settleClaim(AddressBook::Id address, uint32_t last, uint64_t records);

  // Counts and operators' figures: registry_figures.cpp.
  size_t validatorCount() const;
  size_t stakeCount() const;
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
  // Every record has the same commission, kCommission, so none stores it.
  struct ValidatorRecord {
    uint64_t TotalStake;
    uint32_t head;   // first delegation copy
    uint32_t count;  // copies in the chain
    uint32_t tail;   // last delegation copy
    Id address;
    // When the address first staked as "validator" (steady_clock, read under its stripe); set
    // when the record is made and never written again, so a distribution may read it while
    // stakes go on. 0 in a slot no record was made in.
    int64_t made;
    int64_t LastActive;
    bool Active;
  };
  static_assert(sizeof(ValidatorRecord) == 48);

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

  // Slots for validator records and delegation copies are handed to each stripe in blocks, and
  // room for payments too, so that a stake adding a record writes only lines of its own stripe,
  // and the lines every adding thread writes (appendMu_ and what it guards) once a block.
  static constexpr uint32_t kSlotBlock = 64;
  static constexpr uint32_t kStripeRoomBlock = 256;
  // What the stakes of one stripe's addresses have added, under that stripe. Its validators, in
  // the order they were made, are its run: blocks of slots chained in the order taken, full but
  // for the last. The runs of all stripes, merged by the time each record was made, are the order
  // in which validators first staked.
  struct alignas(64) Run {
    uint32_t firstBlock;     // of validator slots, plus one; 0 while the run is empty
    uint32_t lastBlock;      // plus one
    uint32_t validatorNext;  // the next free slot of the last block; its end when full
    uint32_t copyNext;       // the next free slot of the stripe's block of copies
    uint32_t copyEnd;
    uint32_t payments;  // validators and copies: what a distribution may pay
    uint32_t room;      // payments whose room the stripe holds
    uint32_t validators;
    uint32_t copies;
  };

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
  // StakeTokens' steps (registry.cpp).
  Id prepareStake(Held& held, std::string_view address, std::string_view target,
                  std::string_view stakeType, bool asValidator);
  bool lockForStake(Held& held, StripedMutex::Pair& stripes, Id staker, std::string_view target,
                    bool asValidator);
  bool roomForStake(Run& run, Id staker, bool newValidator, bool newCopy);
  bool takeValidatorBlock(Run& run);
  bool takeCopyBlock(Run& run);
  bool takeRoom(Run& run);
  void recordValidator(Run& run, Account& acc, Id staker, uint64_t amount);
  void recordDelegation(Run& run, Account& acc, Id staker, ValidatorRecord& validator,
                        uint64_t amount, Held& held);
  Run& runOf(Id id) { return runs_[StripedMutex::stripeOf(id)]; }
  // The account of `id`, under its stripe (checked); null for an id with no account here.
  // Every read or write of an account's state goes through it.
  Account* account(Id id);
  const Account* account(Id id) const { return const_cast<Impl*>(this)->account(id); }
  // The same outside every lock, for prefetching it and for its validator index, which is
  // written once and read atomically (loadField): nothing else of it may be read this way.
  const Account* unlockedAccount(Id id) const { return accounts_.peek(id); }

  // The distribution's three steps (rewards.cpp).
  struct RunEnd {
    uint32_t firstBlock;  // as in Run
    uint32_t lastBlock;
    uint32_t end;  // one past the last slot filled
  };
  struct Copied {
    uint32_t slots;  // every slot below was copied, empty ones included
    uint32_t firstRecord;
    std::array<RunEnd, StripedMutex::kStripes> runs;
  };
  class FirstStaked;
  std::optional<Copied> copyTotals();
  bool makeRoomForDistribution(uint32_t payments);
  double copiedTotal(const Copied& copied) const;
  uint32_t pay(const Copied& copied);
  void publish(uint32_t first, uint32_t next, int64_t epoch);

  // Read by every thread outside the lock, and hardly ever written: kept off the lines that
  // each locked section writes, so that reading them never waits for another core.
  token::Token* const payer_;  // never null
  MemoryBudget& budget_;
  const Id emptyAddress_;
  ChunkedArray<Account> accounts_{&budget_};  // by address id
  // Validators in the slots their stripes' runs took: see Run.
  ChunkedArray<ValidatorRecord> validators_{&budget_};
  ChunkedArray<Snapshot> snapshots_{&budget_};  // one per slot, made with its block
  ChunkedArray<uint32_t> nextBlock_{&budget_};  // by validator block: its run's next, plus one
  ChunkedArray<Copy> copies_{&budget_};
  // Odd stake types and loose targets.
  SharedTexts texts_{budget_};

  std::array<Run, StripedMutex::kStripes> runs_{};  // by stripe

  // Written by a stripe that takes a block of slots or of payment room, and only then. Taken
  // inside the stripes a stake holds, never the other way round.
  alignas(64) mutable CheckedMutex appendMu_;
  uint32_t validatorBlocks_ = 0;  // blocks handed out
  uint32_t copyBlocks_ = 0;
  uint32_t paymentRoom_ = 0;  // payments whose room is reserved in the ledger and the token
  uint32_t roomGiven_ = 0;    // of which handed to stripes

  // Set and cleared under every stripe, so any one stripe is enough to read it.
  alignas(64) bool distributing_ = false;

  alignas(64) std::mutex distributionMu_;  // one distribution at a time
  // Written once a distribution has returned, read by scrapes.
  std::atomic<uint64_t> distributions_{0};
  std::atomic<uint64_t> lastPayments_{0};
  std::atomic<int64_t> lastDurationNanos_{0};
};

}  // namespace vedur::pos
