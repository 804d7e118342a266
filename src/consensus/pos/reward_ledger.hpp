#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "consensus/pos/values.hpp"
#include "support/address_book.hpp"
#include "support/atomic_field.hpp"
#include "support/chunked_array.hpp"
#include "support/striped_mutex.hpp"

namespace vedur::pos {

// The reward ledger: every payment in the order recorded, with each address's unclaimed records
// chained oldest first, so a claim costs only the records it takes and never pauses to compact.
//
// Records below published() are the ledger every client sees. A distribution writes the records
// after them on its own, then publishes them in one step. Everything else runs under the lock of
// whoever holds the ledger (the registry), which also makes sure that no claim reaches an address
// a running distribution is paying: an address's chain under the stripe of its id, the ledger as
// a whole (publish() included) under every stripe. Those calls check that it is held.
//
// A claim is held, read and settled: holding marks an address's chain as taken by one claim and
// notes where it ends, in constant time; the records up to that end are then read outside the
// lock, since nothing writes them any more (a later distribution only links on after the last);
// settling removes them by marking the chain's head as claimed through them, and letting go of
// an unsettled hold puts the head back as it was. Neither looks past the held end, where a running
// distribution may be linking on: a settled chain's real head is found at the next hold, when
// none can be.
class RewardLedger {
 public:
  using Id = AddressBook::Id;
  // Where each distribution's records start, and its epoch. Never changed once published: a new
  // distribution publishes a longer copy, so a claim reading outside the lock keeps its own.
  using Epochs = std::vector<std::pair<uint32_t, int64_t>>;

  // The records of one held claim: from `first` along the chain to `last`, indexes plus one.
  struct Held {
    uint32_t first = 0;
    uint32_t last = 0;
    std::shared_ptr<const Epochs> epochs;
  };
  enum class Hold { kHeld, kNone, kBusy };

  RewardLedger(MemoryBudget& budget, const StripedMutex& guard);

  // Room for a chain of `payee`'s records, taken as the address first becomes payable.
  [[nodiscard]] bool roomForPayee(Id payee) { return chains_.ensure(payee); }
  // Room for records up to index `last`: within the budget, or (for a distribution that must
  // not be refused) beyond it.
  [[nodiscard]] bool roomForRecords(uint32_t last) { return records_.ensure(last); }
  [[nodiscard]] bool roomForRecordsBeyondBudget(uint32_t last) {
    return records_.ensureBeyondBudget(last);
  }
  // Room to publish one more distribution. Under the lock: claims read the epochs meanwhile.
  [[nodiscard]] bool roomForEpoch();
  // Whether the next distribution has room for `payments` records and its publication.
  bool readyFor(uint32_t payments) const;

  uint32_t published() const {
    guard_.assertAllHeld();
    return published_;
  }

  // Records payment `index` (published() and onwards, in order) and links it to its address.
  // For the running distribution alone; its room was made by the calls above.
  void write(uint32_t index, Id to, uint64_t amount);
  void prefetch(Id to) const { __builtin_prefetch(&chains_[to], 1); }
  // Makes the records up to `next` part of the ledger, those from `first` on for `epoch`.
  void publish(uint32_t first, uint32_t next, int64_t epoch);

  // Holds every unclaimed record of `to` for one claim: kNone when it has none, kBusy when
  // another claim holds them. Not while a distribution that may pay `to` is writing.
  Hold hold(Id to, Held& held);
  // Removes the held records through `last`, or lets those from `first` go unclaimed. Any time.
  void settle(Id to, uint32_t last);
  void release(Id to, uint32_t first);
  // The record after `index` (plus one) in its chain, and record `index`'s amount and epoch:
  // for reading a held claim, outside the lock.
  uint32_t after(uint32_t index) const { return loadField(records_[index].next); }
  uint64_t amountAt(uint32_t index) const { return records_[index].amount; }
  static int64_t epochOf(const Epochs& epochs, uint32_t index);
  // Every unclaimed published record, in ledger order.
  std::vector<Reward> unclaimed(const AddressBook& book) const;
  // Record `index` as a reward of `epoch`.
  Reward at(uint32_t index, int64_t epoch, const AddressBook& book) const;

 private:
  // One payment. Its address and amount never change once written.
  struct Record {
    uint64_t amount;
    Id address;
    // The address's next record, plus one. A distribution links a published record of an
    // address it pays while a claim may be reading the chain, so both reach it atomically.
    uint32_t next;
  };
  // An address's unclaimed records, as indexes plus one, oldest first. While a claim holds the
  // chain, or once it has settled it, the head holds a flag and the held end instead: a record is
  // claimed as a whole chain up to some point, so one mark says it for all of them. A
  // distribution sets the head only of an empty chain, which a held or settled one never is, so
  // the mark is safe from it; and it costs no third field, which the distribution's scattered
  // writes would pay for in cache lines.
  struct Chain {
    uint32_t head;  // a distribution may set these two while the lock is taken elsewhere
    uint32_t tail;
  };
  static_assert(sizeof(Chain) == 8);
  static constexpr uint32_t kHeldBit = 1u << 31;     // and the held end: held by a claim
  static constexpr uint32_t kSettledBit = 1u << 30;  // and the settled end: the head follows it
  static constexpr uint32_t kFlags = kHeldBit | kSettledBit;
  // Every record index plus one is below the flags: see readyFor().
  static constexpr uint32_t kEndMask = kSettledBit - 1;
  static_assert(ChunkedArray<Record>::kCapacity <= size_t{kEndMask} + 1);

  int64_t epochOf(uint32_t index) const { return epochOf(*epochs_, index); }

  const StripedMutex& guard_;
  ChunkedArray<Record> records_;
  ChunkedArray<Chain> chains_;  // by address id
  uint32_t published_ = 0;
  std::shared_ptr<const Epochs> epochs_;
  // The next distribution's copy of epochs_ with room for its own, made before it starts, so
  // that publishing never allocates.
  std::shared_ptr<Epochs> nextEpochs_;
};

}  // namespace vedur::pos
