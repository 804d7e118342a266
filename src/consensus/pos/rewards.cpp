#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "consensus/pos/registry.hpp"
#include "consensus/pos/registry_impl.hpp"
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
constexpr uint32_t kAhead = 2 * kPrefetchDistance;
// Mints made under one hold of the token's lock: a few microseconds of a distribution's work.
constexpr uint32_t kMintsAHold = 256;
static_assert((kAhead & (kAhead - 1)) == 0);

// Mints and records one payment after another, in the order of the calls, letting the token's
// lock go between batches of mints so that no one waits for it long.
class Payments {
 public:
  Payments(token::Token& token, RewardLedger& ledger, uint32_t next)
      : minting_(token), ledger_(ledger), next_(next) {}

  // False, recording nothing, when there is no amount or the token refuses the mint.
  bool pay(AddressBook::Id to, std::optional<uint64_t> amount) {
    if (++held_ == kMintsAHold) {
      minting_.yield();
      held_ = 0;
    }
    if (!amount || !minting_.Mint(to, *amount)) return false;
    ledger_.write(next_++, to, *amount);
    return true;
  }
  // One past the last record written.
  uint32_t next() const { return next_; }

 private:
  token::Token::Minting minting_;
  RewardLedger& ledger_;
  uint32_t next_;
  uint32_t held_ = 0;
};
}  // namespace

// The validators a distribution copied, in the order they first staked: the stripes' runs,
// merged by the clock reading each record was made with. Two records of one run keep the run's
// order; two of different runs with equal readings (made within one tick of the clock, so at
// once for every client) go in the order of their stripes. Reads only what no stake changes once
// the copy is taken: the records' addresses and readings, and the links between full blocks.
class Registry::Impl::FirstStaked {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  FirstStaked(const Impl& r, const Copied& copied) : r_(r) {
    for (uint32_t s = 0; s < StripedMutex::kStripes; ++s) {
      const RunEnd& run = copied.runs[s];
      if (run.firstBlock == 0) continue;
      Cursor c{0, (run.firstBlock - 1) * kSlotBlock, 0, run.lastBlock, run.end, s};
      c.blockEnd = run.firstBlock == run.lastBlock ? run.end : c.slot + kSlotBlock;
      if (c.slot == c.blockEnd) continue;  // a block taken by a stake that then found no room
      c.made = made(c.slot);
      heap_[size_++] = c;
    }
    for (uint32_t i = size_ / 2; i-- > 0;) siftDown(i);
  }

  // The next slot, or kEnd after the last.
  uint32_t next() {
    if (size_ == 0) return kEnd;
    Cursor& top = heap_[0];
    const uint32_t slot = top.slot;
    if (!advance(top)) heap_[0] = heap_[--size_];
    siftDown(0);
    return slot;
  }

 private:
  struct Cursor {
    int64_t made;        // the record at `slot`
    uint32_t slot;       // the run's next record
    uint32_t blockEnd;   // one past the last record of the block `slot` lies in
    uint32_t lastBlock;  // plus one
    uint32_t end;        // one past the run's last record
    uint32_t stripe;
  };

  static bool before(const Cursor& a, const Cursor& b) {
    return a.made != b.made ? a.made < b.made : a.stripe < b.stripe;
  }
  int64_t made(uint32_t slot) const { return r_.validators_[slot].made; }

  bool advance(Cursor& c) const {
    // Records within a block are read in turn, which the processor fetches ahead by itself; the
    // next block lies elsewhere, and is fetched as this one nears its end.
    if (c.slot + kPrefetchDistance == c.blockEnd && (c.slot / kSlotBlock) + 1 != c.lastBlock) {
      __builtin_prefetch(&r_.validators_[(r_.nextBlock_[c.slot / kSlotBlock] - 1) * kSlotBlock]);
    }
    if (++c.slot == c.blockEnd) {
      const uint32_t block = (c.slot - 1) / kSlotBlock;
      if (block + 1 == c.lastBlock) return false;
      const uint32_t next = r_.nextBlock_[block];
      c.slot = (next - 1) * kSlotBlock;
      c.blockEnd = next == c.lastBlock ? c.end : c.slot + kSlotBlock;
      if (c.slot == c.blockEnd) return false;
    }
    c.made = made(c.slot);
    return true;
  }

  void siftDown(uint32_t i) {
    for (;;) {
      uint32_t least = i;
      const uint32_t l = 2 * i + 1;
      if (l < size_ && before(heap_[l], heap_[least])) least = l;
      if (l + 1 < size_ && before(heap_[l + 1], heap_[least])) least = l + 1;
      if (least == i) return;
      std::swap(heap_[i], heap_[least]);
      i = least;
    }
  }

  const Impl& r_;
  std::array<Cursor, StripedMutex::kStripes> heap_{};
  uint32_t size_ = 0;
};

EpochRewards::EpochRewards() = default;
EpochRewards::~EpochRewards() = default;
EpochRewards::EpochRewards(const EpochRewards&) = default;
EpochRewards& EpochRewards::operator=(const EpochRewards&) = default;

Reward EpochRewards::operator[](size_t i) const {
  return ledger_->at(static_cast<uint32_t>(first_ + i), epoch_, *book_);
}

EpochRewards::operator std::vector<Reward>() const {
  std::vector<Reward> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
  return out;
}

EpochRewards Registry::Impl::DistributeRewards(int64_t epoch, token::Token& token) {
  // The room a distribution needs was reserved in the payer as stakes came in; another token
  // has none of it, and its book does not know this registry's ids.
  if (&token != payer_) {
    throw std::invalid_argument("a registry distributes only into the token it was built with");
  }
  std::lock_guard serial(distributionMu_);
  EpochRewards made;
  made.book_ = book_;
  made.ledger_ = ledger_.get();
  made.epoch_ = epoch;
  std::optional<Copied> copied = copyTotals();
  if (!copied) {
    made.refused_ = true;  // no room: nothing paid, nothing changed
    return made;
  }
  if (distributionHook_) distributionHook_(DistributionStep::kCopied);

  made.first_ = copied->firstRecord;
  uint32_t next = copied->firstRecord;
  // Whatever happens while paying, the records written so far are published and waiting claims
  // let go: each record is linked to its address as it is written, so any prefix is a whole
  // ledger.
  struct Publish {
    Impl& self;
    EpochRewards& made;
    const uint32_t& next;
    ~Publish() {
      made.count_ = next - made.first_;
      self.publish(made.first_, next, made.epoch_);
      self.tellPublished();
    }
  } publish{*this, made, next};
  next = pay(*copied);
  if (distributionHook_) distributionHook_(DistributionStep::kPaid);
  return made;
}

// Copies each validator's total and delegation chain under the lock, once the ledger and the
// token have room for every payment the copy may lead to. Stakes reserve that room as they come
// in; it falls short only when others have minted into the token and so used reserved events,
// or when earlier distributions have used the ledger's. The room is then made first, and
// without it the distribution does not start.
std::optional<Registry::Impl::Copied> Registry::Impl::copyTotals() {
  for (;;) {
    uint32_t payments = 0;
    {
      const StripedMutex::All all(stripes_);
      for (const Run& run : runs_) payments += run.payments;
      if (ledger_->readyFor(payments) && payer_->reservedMints() >= payments) {
        // This copy is the instant at which the distribution happens, for every client: what
        // it pays follows from the copy and from data that never changes (addresses,
        // commissions, delegation copies), so a stake or unstake after it is simply later.
        Copied copied{0, ledger_->published(), {}};
        for (uint32_t s = 0; s < StripedMutex::kStripes; ++s) {
          const Run& run = runs_[s];
          copied.runs[s] = RunEnd{run.firstBlock, run.lastBlock, run.validatorNext};
          copied.slots = std::max(copied.slots, run.lastBlock * kSlotBlock);
        }
        // Slots no record was made in are copied too, as the zeros they hold: fewer than a
        // block a stripe, and the loop stays one pass over memory.
        for (uint32_t k = 0; k < copied.slots; ++k) {
          const ValidatorRecord& r = validators_[k];
          snapshots_[k] = Snapshot{r.TotalStake, r.head, r.count};
        }
        distributing_ = true;
        return copied;
      }
    }
    if (!makeRoomForDistribution(payments)) return std::nullopt;
  }
}

// Balances need no room here: every payee reserved its balance when it staked.
bool Registry::Impl::makeRoomForDistribution(uint32_t payments) {
  uint32_t first = 0;
  {
    const StripedMutex::All all(stripes_);
    first = ledger_->published();
    if (!ledger_->roomForEpoch()) return false;
  }
  const uint64_t last = uint64_t{first} + payments + kPaymentRoomBlock;
  return last <= UINT32_MAX && ledger_->roomForRecordsBeyondBudget(static_cast<uint32_t>(last)) &&
         payer_->reserveMintsBeyondBudget(payments + kPaymentRoomBlock);
}

// The copied totals' sum, as a double. Summed exactly first: the sum of many 64-bit totals may
// not fit in 64 bits. Empty slots add 0. Only a sum of 0 gives 0.
double Registry::Impl::copiedTotal(const Copied& copied) const {
  __extension__ using Sum = unsigned __int128;
  Sum sum = 0;
  for (uint32_t k = 0; k < copied.slots; ++k) sum += snapshots_[k].total;
  return static_cast<double>(sum);
}

// Mints each validator's and delegator's share and records it, from the copy and outside the
// lock. Returns one past the last record written.
uint32_t Registry::Impl::pay(const Copied& copied) {
  token::Token& token = *payer_;
  uint32_t next = copied.firstRecord;
  const double totalStake = copiedTotal(copied);
  // With nothing staked every share would be 0/0: there is nothing to distribute.
  if (totalStake == 0) return next;
  // Truncated to a whole number of units; kept as a double since that is how it is used and it
  // may exceed 64 bits when the sum does.
  const double newTokens = std::trunc((totalStake * kInflationRate) / kDaysPerYear);
  const double commission = kCommission;

  Payments payments(token, *ledger_, next);
  auto fetchPayee = [&](Id to) {
    book_->prefetch(to);
    token.prefetch(to);
    ledger_->prefetch(to);
  };

  // The slots to pay next, in order, so that what they touch can be fetched ahead: the one
  // kAhead on when it is merged in, the one kPrefetchDistance on as its turn nears.
  FirstStaked order(*this, copied);
  std::array<uint32_t, kAhead> ahead{};
  for (uint32_t& slot : ahead) slot = order.next();
  for (uint32_t i = 0;; ++i) {
    const uint32_t k = ahead[i % kAhead];
    if (k == FirstStaked::kEnd) break;
    const uint32_t far = ahead[i % kAhead] = order.next();
    if (far != FirstStaked::kEnd) {
      __builtin_prefetch(&validators_[far]);
      if (uint32_t h = snapshots_[far].head; h != 0) __builtin_prefetch(&copies_[h - 1]);
    }
    if (const uint32_t near = ahead[(i + kPrefetchDistance) % kAhead]; near != FirstStaked::kEnd) {
      fetchPayee(validators_[near].address);
      if (uint32_t h = snapshots_[near].head; h != 0) fetchPayee(copies_[h - 1].staker);
    }
    const Snapshot& s = snapshots_[k];
    const ValidatorRecord& v = validators_[k];
    if (!payments.pay(v.address,
                      truncated((1.0 - commission) *
                                ((static_cast<double>(s.total) * newTokens) / totalStake)))) {
      continue;  // an unpaid validator's delegators are not paid either
    }
    // Exactly `count` copies: a copy appended after the snapshot may be linking onto the last.
    uint32_t c = s.head;
    for (uint32_t j = 0; j < s.count; ++j) {
      const Copy& copy = copies_[c - 1];
      (void)payments.pay(
          copy.staker,
          truncated(((static_cast<double>(copy.amount) * newTokens) / totalStake) * commission));
      if (j + 1 < s.count) c = copy.next;
    }
  }
  return payments.next();
}

void Registry::Impl::publish(uint32_t first, uint32_t next, int64_t epoch) {
  const StripedMutex::All all(stripes_);
  ledger_->publish(first, next, epoch);
  distributing_ = false;
}

void Registry::Impl::tellPublished() noexcept {
  std::lock_guard lock(listenerMu_);
  if (!publicationListener_) return;
  try {
    publicationListener_();
  } catch (...) {
    // The listener's trouble is its own: it must not reach the distribution that just ended.
  }
}

std::optional<PendingClaim> Registry::Impl::HoldRewards(Registry& owner, std::string_view address) {
  const Id id = book_->find(address);
  PendingClaim claim;
  RewardLedger::Held held;
  {
    StripedMutex::Pair stripe;
    stripe.lock(stripes_, id, id);
    if (const Account* acc = account(id)) {
      if (distributing_ && acc->payable != 0) return std::nullopt;
      switch (ledger_->hold(id, held)) {
        // Another claim has them on their way to its client: claims run one after another, so
        // this one comes after it and finds them gone. Should the other let them go (a failure
        // of the node's own), they are claimable again.
        case RewardLedger::Hold::kBusy:
        case RewardLedger::Hold::kNone:
          return claim;
        case RewardLedger::Hold::kHeld:
          break;
      }
      claim.registry_ = &owner;
      claim.address_ = id;
      claim.first_ = held.first;
      claim.last_ = held.last;
      claim.epochs_ = std::move(held.epochs);
    }
  }
  return claim;
}

std::optional<ClaimResult> Registry::Impl::ClaimRewards(Registry& owner, std::string_view address) {
  std::optional<PendingClaim> claim = HoldRewards(owner, address);
  if (!claim) return std::nullopt;
  if (claim->empty()) return ClaimResult{Result::failure(kErrNoRewards), {}};
  // Should the copies fail for memory, the claim lets go of the records as it unwinds.
  ClaimResult out{Result::success(), {}};
  PendingClaim::Cursor records = claim->records();
  uint64_t amount = 0;
  int64_t epoch = 0;
  while (records.next(amount, epoch))
    out.rewards.push_back(Reward{std::string(address), amount, epoch});
  claim->settle();
  return out;
}

void Registry::Impl::settleClaim(Id address, uint32_t last, uint64_t records) {
  StripedMutex::Pair stripe;
  stripe.lock(stripes_, address, address);
  ledger_->settle(address, last);
  stripes_.of(address).claimed += records;
}

void Registry::Impl::releaseClaim(Id address, uint32_t first) {
  StripedMutex::Pair stripe;
  stripe.lock(stripes_, address, address);
  ledger_->release(address, first);
}

PendingClaim& PendingClaim::operator=(PendingClaim&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    address_ = other.address_;
    first_ = std::exchange(other.first_, 0);
    last_ = other.last_;
    epochs_ = std::move(other.epochs_);
  }
  return *this;
}

const RewardLedger& PendingClaim::ledger() const {
  return *registry_->impl_->ledger_;
}

PendingClaim::Cursor PendingClaim::records() const {
  Cursor c;
  c.claim_ = this;
  c.at_ = first_;
  return c;
}

bool PendingClaim::Cursor::next(uint64_t& amount, int64_t& epoch) {
  if (at_ == 0) return false;
  const RewardLedger& ledger = claim_->ledger();
  amount = ledger.amountAt(at_ - 1);
  epoch = RewardLedger::epochOf(*claim_->epochs_, at_ - 1);
  // The last held record's link may be being written by a later distribution: it is not read.
  at_ = at_ == claim_->last_ ? 0 : ledger.after(at_ - 1);
  return true;
}

void PendingClaim::settle() {
  if (first_ == 0) return;
  // Counted before the lock, along the chain the claim has just read.
  uint64_t count = 0;
  uint64_t amount = 0;
  int64_t epoch = 0;
  for (Cursor c = records(); c.next(amount, epoch);) ++count;
  registry_->impl_->settleClaim(address_, last_, count);
  first_ = 0;
  epochs_.reset();
}

void PendingClaim::release() {
  if (first_ == 0) return;
  registry_->impl_->releaseClaim(address_, first_);
  first_ = 0;
  epochs_.reset();
}

std::vector<Reward> Registry::Impl::rewards() const {
  const StripedMutex::All all(stripes_);
  return ledger_->unclaimed(*book_);
}

}  // namespace vedur::pos
