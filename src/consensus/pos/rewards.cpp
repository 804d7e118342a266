#include <algorithm>
#include <cmath>
#include <iterator>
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

// How far ahead of the validator being paid to fetch what its payments will touch: far enough to
// hide a miss, near enough that the lines are still cached when used. Validator records and the
// first delegation copy are fetched twice as far ahead, since the ids to fetch are read from them.
constexpr uint32_t kPrefetchDistance = 8;

}  // namespace

EpochRewards::operator std::vector<Reward>() const {
  std::vector<Reward> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
  return out;
}

EpochRewards Registry::DistributeRewards(int64_t epoch, token::Token& token) {
  std::lock_guard serial(distributionMu_);
  EpochRewards made;
  made.book_ = book_;
  made.records_ = records_;
  made.epoch_ = epoch;
  ChunkedArray<RewardRecord>& records = *records_;
  const bool sharedBook = &token.book() == book_.get();

  // Room for every payment this distribution may make, before it mints anything. A registry
  // that pays this token reserved it as its stakes came in; otherwise it is made now, and if
  // there is none the distribution pays nothing at all rather than part of what it owes.
  const bool reservedAsStaked = payer_ == &token;
  Id balancesUpTo = 0;  // ids whose balances have room, when not reserved as staked
  uint32_t n = 0;
  uint32_t firstRecord = 0;
  for (;;) {
    uint32_t payments = 0;
    {
      std::lock_guard lock(mu_);
      payments = payments_;
      firstRecord = recordCount_;
      const bool ready = epochs_.size() < epochs_.capacity() &&
                         (payments == 0 || records.peek(firstRecord + payments - 1) != nullptr) &&
                         (!sharedBook || payments == 0 ||
                          (token.reservedMints() >= payments &&
                           (reservedAsStaked || book_->idsTaken() <= balancesUpTo)));
      if (ready) {
        // The one locked step: copy what can change of each validator, into the room made
        // with it. Everything the distribution pays follows from this copy and from data that
        // never changes, so this is the instant at which it happens, for every client.
        n = validatorCount_.load(std::memory_order_relaxed);
        for (uint32_t k = 0; k < n; ++k) {
          const ValidatorRecord& r = validators_[k];
          snapshots_[k] = Snapshot{r.TotalStake, r.head, r.count};
        }
        distributing_ = true;
        break;
      }
    }
    const uint64_t last = uint64_t{firstRecord} + payments + kPaymentRoomBlock;
    if (last >= ChunkedArray<RewardRecord>::kCapacity) return made;
    try {
      epochs_.reserve(epochs_.size() + 1);
    } catch (const std::bad_alloc&) {
      return made;
    }
    if (!records.ensureBeyondBudget(static_cast<uint32_t>(last))) return made;
    if (sharedBook) {
      balancesUpTo = book_->idsTaken();
      if (!token.reserveMintsBeyondBudget(payments + kPaymentRoomBlock) ||
          (balancesUpTo != 0 && !token.reserveBalancesBeyondBudget(balancesUpTo - 1))) {
        return made;
      }
    }
  }
  made.first_ = firstRecord;
  uint32_t nextRecord = firstRecord;

  // Whatever happens below, the records written so far are published and waiting claims let go:
  // each record is linked to its address as it is written, so any prefix is a whole ledger.
  struct Publish {
    Registry& self;
    EpochRewards& made;
    const uint32_t& next;
    ~Publish() {
      made.count_ = next - made.first_;
      {
        std::lock_guard lock(self.mu_);
        // Has room: reserved before the copy.
        if (made.count_ != 0) self.epochs_.emplace_back(made.first_, made.epoch_);
        self.recordCount_ = next;
        self.distributing_ = false;
      }
      self.published_.notify_all();
    }
  } publish{*this, made, nextRecord};

  // Summed exactly: the sum of many 64-bit totals may not fit in 64 bits.
  __extension__ using Sum = unsigned __int128;
  Sum sum = 0;
  for (uint32_t k = 0; k < n; ++k) sum += snapshots_[k].total;
  // With nothing staked every share would be 0/0: there is nothing to distribute.
  if (sum == 0) return made;

  const double totalStake = static_cast<double>(sum);
  // Truncated to a whole number of units; kept as a double since that is how it is used and it
  // may exceed 64 bits when the sum does.
  const double newTokens = std::trunc((totalStake * kInflationRate) / kDaysPerYear);

  // With one address book, minting goes by id; otherwise the token looks each address up.
  auto mint = [&](Id to, uint64_t amount) {
    return sharedBook ? token.Mint(to, amount) : token.Mint(book_->view(to), amount);
  };
  // Records past the published count are this distribution's alone, and so are the reward
  // links of every address it pays: claims for those addresses wait until it publishes.
  auto record = [&](Id to, uint64_t amount) {
    const uint32_t index = nextRecord;  // has room: made before the copy
    records[index] = RewardRecord{amount, to, 0};
    Account& acc = accounts_[to];
    if (acc.rewardTail != 0) {
      records[acc.rewardTail - 1].next = index + 1;
    } else {
      acc.rewardHead = index + 1;
    }
    acc.rewardTail = index + 1;
    nextRecord = index + 1;
  };
  auto fetchPayee = [&](Id to) {
    book_->prefetch(to);
    token.prefetch(to);
    __builtin_prefetch(&accounts_[to], 1);
  };

  for (uint32_t k = 0; k < n; ++k) {
    if (k + 2 * kPrefetchDistance < n) {
      __builtin_prefetch(&validators_[k + 2 * kPrefetchDistance]);
      if (uint32_t h = snapshots_[k + 2 * kPrefetchDistance].head; h != 0)
        __builtin_prefetch(&copies_[h - 1]);
    }
    if (k + kPrefetchDistance < n && sharedBook) {
      fetchPayee(validators_[k + kPrefetchDistance].address);
      if (uint32_t h = snapshots_[k + kPrefetchDistance].head; h != 0)
        fetchPayee(copies_[h - 1].staker);
    }
    const Snapshot& s = snapshots_[k];
    const ValidatorRecord& v = validators_[k];
    const Id address = v.address;
    const double commission = v.Commission;

    auto validatorReward =
        truncated((1.0 - commission) * ((static_cast<double>(s.total) * newTokens) / totalStake));
    if (!validatorReward || !mint(address, *validatorReward)) continue;
    record(address, *validatorReward);

    // Exactly `count` copies: a copy appended after the snapshot may be linking onto the last.
    uint32_t c = s.head;
    for (uint32_t j = 0; j < s.count; ++j) {
      const Copy& copy = copies_[c - 1];
      auto delegatorReward =
          truncated(((static_cast<double>(copy.amount) * newTokens) / totalStake) * commission);
      if (delegatorReward && mint(copy.staker, *delegatorReward))
        record(copy.staker, *delegatorReward);
      if (j + 1 < s.count) c = copy.next;
    }
  }
  return made;
}

int64_t Registry::epochOf(uint32_t record) const {
  auto after = std::upper_bound(epochs_.begin(), epochs_.end(), record,
                                [](uint32_t r, const auto& e) { return r < e.first; });
  return std::prev(after)->second;
}

std::optional<ClaimResult> Registry::claim(std::string_view address, bool wait) {
  const Id id = book_->find(address);
  std::vector<std::pair<uint64_t, int64_t>> taken;
  taken.reserve(4);
  {
    std::unique_lock lock(mu_);
    Account* acc = account(id);
    if (acc != nullptr) {
      if (distributing_ && acc->payable != 0) {
        if (!wait) return std::nullopt;
        published_.wait(lock, [this] { return !distributing_; });
      }
      ChunkedArray<RewardRecord>& records = *records_;
      for (uint32_t r = acc->rewardHead; r != 0;) {
        RewardRecord& record = records[r - 1];
        taken.emplace_back(record.amount, epochOf(r - 1));
        r = record.next;
        record.next = RewardRecord::kClaimed;
      }
      acc->rewardHead = acc->rewardTail = 0;
    }
  }
  if (taken.empty()) return ClaimResult{Result::failure(kErrNoRewards), {}};
  ClaimResult out{Result::success(), {}};
  out.rewards.reserve(taken.size());
  for (auto [amount, epoch] : taken)
    out.rewards.push_back(Reward{std::string(address), amount, epoch});
  return out;
}

ClaimResult Registry::ClaimRewards(std::string_view address) {
  return *claim(address, true);
}

std::optional<ClaimResult> Registry::TryClaimRewards(std::string_view address) {
  return claim(address, false);
}

std::vector<Reward> Registry::rewards() const {
  std::lock_guard lock(mu_);
  std::vector<Reward> out;
  const ChunkedArray<RewardRecord>& records = *records_;
  for (uint32_t i = 0; i < recordCount_; ++i) {
    const RewardRecord& r = records[i];
    if (r.next != RewardRecord::kClaimed) {
      out.push_back(Reward{std::string(book_->view(r.address)), r.amount, epochOf(i)});
    }
  }
  return out;
}

uint64_t Registry::serialisedTicks() const {
  std::lock_guard lock(mu_);
  return mu_.heldTicks();
}

}  // namespace vedur::pos
