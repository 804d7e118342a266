#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/pos/types.hpp"
#include "support/address_book.hpp"
#include "support/chunked_array.hpp"
#include "support/result.hpp"
#include "support/spin_mutex.hpp"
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
inline constexpr double kInflationRate = 0.05;
inline constexpr double kDaysPerYear = 365.0;

struct ClaimResult {
  Result status;
  std::vector<Reward> rewards;
};

// One payment in the reward ledger. The ledger's records never move, and a record's address and
// amount never change once it is published.
struct RewardRecord {
  uint64_t amount;
  AddressBook::Id address;
  uint32_t next;  // the address's next record, plus one; kClaimed once it was claimed
  static constexpr uint32_t kClaimed = 1u << 31;
};

// The records one distribution made. It reads them in the ledger itself, where they were written
// once, rather than in a second list of millions that its caller usually ignores; a later claim
// does not change what it holds.
class EpochRewards {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Reward operator[](size_t i) const {
    const RewardRecord& r = (*records_)[static_cast<uint32_t>(first_ + i)];
    return Reward{std::string(book_->view(r.address)), r.amount, epoch_};
  }
  operator std::vector<Reward>() const;  // NOLINT(google-explicit-constructor): reads as the list

 private:
  friend class Registry;
  std::shared_ptr<const AddressBook> book_;
  std::shared_ptr<const ChunkedArray<RewardRecord>> records_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  int64_t epoch_ = 0;
};

// The proof-of-stake state: stakes, validators and the reward ledger beside them.
//
// Every address is interned in an address book before the registry's lock is taken, so the
// serialised section does no hashing, allocation or string copying: it reads and writes small
// fixed-size records found by id. Results never depend on ids, only on the order of operations.
//
// A distribution reads a copy of the validators' totals taken in one short locked step; from then
// on stakes and unstakes go ahead while it mints and writes its records. Its records are private
// until it publishes them, and only a claim for an address it may pay waits for that, so every
// client sees the distribution as if it had happened whole at the moment of the copy.
class Registry {
 public:
  Registry();
  // Shares `book` with whoever else holds it (the token ledger, so minting needs no lookups).
  explicit Registry(std::shared_ptr<AddressBook> book);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  Result StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                     std::string_view stakeType);
  Result UnstakeTokens(std::string_view address, uint64_t amount);

  // Mints the epoch's inflation to validators and their delegators and records each payment.
  // Returns the records this call made.
  EpochRewards DistributeRewards(int64_t epoch, token::Token& token);

  // Removes and returns every reward recorded for `address`, in ledger order. Waits while a
  // distribution that may pay the address is still writing its records.
  ClaimResult ClaimRewards(std::string_view address);
  // The same claim, but empty instead of waiting, for callers that must not block a thread.
  std::optional<ClaimResult> TryClaimRewards(std::string_view address);

  // Copies taken under the lock, for tests, benchmarks and tools.
  std::optional<Validator> validator(std::string_view address) const;
  std::optional<Stake> stake(std::string_view address) const;
  std::vector<Reward> rewards() const;
  size_t validatorCount() const;
  size_t stakeCount() const;

  const std::shared_ptr<AddressBook>& book() const { return book_; }

  // Measures the time spent inside the serialised section, for benchmarks: switch it on before
  // the operations to measure, then read the total in ticks of SpinThenSleepMutex::ticks().
  void timeSerialisedSection(bool on) { mu_.setTimed(on); }
  uint64_t serialisedTicks() const;

 private:
  using Id = AddressBook::Id;

  // One address's part of the registry. All zero for an address with no state, which is what a
  // fresh chunk holds. Indexes are stored plus one, so that zero means none.
  struct Account {
    uint64_t stakeAmount;  // 0: no Stakes entry (a stake is never 0)
    uint32_t stakeType;    // a type code
    Id stakeTarget;
    uint32_t validator;  // written once, when the address first stakes as "validator"
    // The address's unclaimed reward records, oldest first. A running distribution writes these
    // for the addresses it pays without the lock; a claim for such an address waits for it.
    uint32_t rewardHead;
    uint32_t rewardTail;
    uint32_t payable;  // has a validator record or a delegation copy: a distribution may pay it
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

  uint32_t typeCode(std::string_view stakeType);
  std::string typeText(uint32_t code) const;
  Account* account(Id id);
  const Account* account(Id id) const { return const_cast<Registry*>(this)->account(id); }
  std::optional<ClaimResult> claim(std::string_view address, bool wait);
  int64_t epochOf(uint32_t record) const;

  // Read by every thread outside the lock, and hardly ever written: kept off the lines that
  // each locked section writes, so that reading them never waits for another core.
  std::shared_ptr<AddressBook> book_;
  const Id emptyAddress_;
  ChunkedArray<Account> accounts_;  // by address id
  // Validators, in the order their addresses first staked as "validator": distribution order.
  ChunkedArray<ValidatorRecord> validators_;
  ChunkedArray<Copy> copies_;
  // The reward ledger in the order recorded; records up to recordCount_ are published. Shared
  // with the lists of records that distributions return.
  std::shared_ptr<ChunkedArray<RewardRecord>> records_ =
      std::make_shared<ChunkedArray<RewardRecord>>();

  // The lock and what every locked section counts, together on lines of their own.
  alignas(64) mutable SpinThenSleepMutex mu_;
  std::atomic<uint32_t> validatorCount_{0};
  uint32_t copyCount_ = 0;
  size_t stakeCount_ = 0;
  uint32_t recordCount_ = 0;
  bool distributing_ = false;

  alignas(64) std::condition_variable_any published_;
  // Where each distribution's records start, and its epoch.
  std::vector<std::pair<uint32_t, int64_t>> epochs_;
  std::mutex distributionMu_;  // one distribution at a time

  // Stake types other than "validator" and "delegator" are rare: their texts live here, found
  // through a keyed hash since a client picks them.
  mutable std::mutex typesMu_;
  std::deque<std::string> oddTypes_;
  boost::unordered_flat_map<std::string_view, uint32_t, StringHash, std::equal_to<>> oddTypeCodes_;
};

}  // namespace vedur::pos
