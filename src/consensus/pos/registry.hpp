#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/pos/values.hpp"
#include "support/result.hpp"

namespace vedur {
class AddressBook;
class MemoryBudget;
}  // namespace vedur
namespace vedur::token {
class Token;
}

namespace vedur::pos {

class RewardLedger;
class Registry;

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

// Every record of one address, held for one claim while the claimant reads them outside the
// registry's lock: no other claim can take them meanwhile, and every other call goes on. They
// leave the ledger only when settle() is called; a claim dropped unsettled leaves all of them
// claimable, so a caller that fails on its way (out of memory, say) loses none. Must not outlive
// its registry.
class PendingClaim {
 public:
  PendingClaim() = default;  // holds nothing
  PendingClaim(PendingClaim&& other) noexcept { *this = std::move(other); }
  PendingClaim& operator=(PendingClaim&& other) noexcept;
  ~PendingClaim() { release(); }

  bool empty() const { return first_ == 0; }

  // The held records in ledger order, one at a time: false after the last.
  class Cursor {
   public:
    bool next(uint64_t& amount, int64_t& epoch);

   private:
    friend class PendingClaim;
    const PendingClaim* claim_ = nullptr;
    uint32_t at_ = 0;  // the next record, plus one; 0 at the end
  };
  Cursor records() const;

  // Removes the held records from the ledger. Allocates nothing and cannot fail.
  void settle();

 private:
  friend class Registry;
  void release();
  const RewardLedger& ledger() const;

  Registry* registry_ = nullptr;
  uint32_t address_ = 0;
  uint32_t first_ = 0;  // records, plus one
  uint32_t last_ = 0;
  // Where each distribution's records start, and its epoch, as published when the hold began.
  std::shared_ptr<const std::vector<std::pair<uint32_t, int64_t>>> epochs_;
};

// The records one distribution made. It reads them in the ledger itself, where they were written
// once, rather than in a second list of millions that its caller usually ignores; a later claim
// does not change what it holds. Must not outlive its registry.
class EpochRewards {
 public:
  EpochRewards();
  ~EpochRewards();
  EpochRewards(const EpochRewards&);
  EpochRewards& operator=(const EpochRewards&);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The distribution did not start: the memory it needed could not be had, and nothing changed.
  bool refused() const { return refused_; }
  Reward operator[](size_t i) const;
  operator std::vector<Reward>() const;  // NOLINT(google-explicit-constructor): reads as the list

 private:
  friend class Registry;
  const AddressBook* book_ = nullptr;
  const RewardLedger* ledger_ = nullptr;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  int64_t epoch_ = 0;
  bool refused_ = false;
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
//
// Memory: every stake takes what it may add (an address, a text, a record, and the room its
// payment will need at the distribution) before it writes anything, within the budget of the
// address book. A stake that finds no room is refused whole, so the state stays one that some
// sequence of whole operations made, and the distribution never needs memory it may not have.
class Registry {
  friend class PendingClaim;

 public:
  // Distributions mint into `payer` by address id, with no lookups, so it names addresses in
  // `book` as the registry does (std::invalid_argument otherwise); room for them is reserved there
  // as payees appear, so that a distribution needs no new memory. The registry's storage is
  // counted in `budget`. All three belong to whoever owns the state, and outlive the registry.
  Registry(token::Token& payer, AddressBook& book, MemoryBudget& budget);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  Result StakeTokens(std::string_view address, std::string_view target, uint64_t amount,
                     std::string_view stakeType);
  Result UnstakeTokens(std::string_view address, uint64_t amount);
  // Starts fetching where the address book keeps `address`, or would add it, for a caller that
  // will stake by it shortly and has other work meanwhile: the stake's lookup then finds the
  // line at hand rather than waiting for another core or memory. Changes nothing.
  void expectStaker(std::string_view address) const;

  // Mints the epoch's inflation to validators and their delegators and records each payment.
  // Returns the records this call made. `token` must be the one this registry was built with:
  // any other throws std::invalid_argument, changing nothing.
  EpochRewards DistributeRewards(int64_t epoch, token::Token& token);

  // Removes and returns every reward recorded for `address`, in ledger order. Empty, changing
  // nothing, while a distribution that may pay the address is still writing its records: the
  // caller asks again once it has published them (see setPublicationListener), without holding
  // a thread that others may need meanwhile. Records another claim holds count as claimed.
  std::optional<ClaimResult> ClaimRewards(std::string_view address);
  // The same claim in two steps, for a caller that streams the records: holds them in constant
  // time (an empty claim when there are none, or another claim holds them), to be read and then
  // settled. Empty, holding nothing, while a distribution may pay the address.
  std::optional<PendingClaim> HoldRewards(std::string_view address);

  // Called on the distributing thread each time a distribution has published its records, so
  // that claims waiting for it go on; outside every lock of the registry. One listener; set it
  // to null before what it calls goes away.
  void setPublicationListener(std::function<void()> listener);

  // Copies taken under the lock, for tests, benchmarks and tools.
  std::optional<Validator> validator(std::string_view address) const;
  std::optional<Stake> stake(std::string_view address) const;
  std::vector<Reward> rewards() const;
  size_t validatorCount() const;
  size_t stakeCount() const;

  // What an operator's scrape reads: counts taken under the registry's own locks (every stripe
  // at once, briefly), never on a request's behalf.
  struct Figures {
    uint64_t stakes = 0;
    uint64_t validators = 0;
    uint64_t delegationCopies = 0;
    uint64_t rewardRecords = 0;  // every record distributions have published
    uint64_t claimedRecords = 0;
    uint64_t distributions = 0;  // distributions finished
    uint64_t lastPayments = 0;   // records the last one made
    std::chrono::nanoseconds lastDuration{0};
  };
  Figures figures() const;

  // For tests of what runs beside a distribution: `hook` is called on the distributing thread
  // once its copy of the totals is taken, and again once it has paid, just before its records are
  // published. Set it while no distribution runs.
  enum class DistributionStep { kCopied, kPaid };
  void setDistributionHookForTesting(std::function<void(DistributionStep)> hook);

 private:
  // Everything the registry holds, apart from this header: the storage, its lock and the
  // chunked arrays (with what they bring in) stay out of every file that only calls it.
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vedur::pos
