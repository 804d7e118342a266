#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "consensus/pos/values.hpp"
#include "support/address_book.hpp"
#include "support/checked_mutex.hpp"
#include "support/chunked_array.hpp"

namespace vedur::pos {

// The reward ledger: every payment in the order recorded, with each address's unclaimed records
// chained oldest first, so a claim costs only the records it takes and never pauses to compact.
//
// Records below published() are the ledger every client sees. A distribution writes the records
// after them on its own, then publishes them in one step. Everything else, publish() included,
// runs under the lock of whoever holds the ledger (the registry), which also makes sure that no
// claim reaches an address a running distribution is paying; those calls check that it is held.
class RewardLedger {
 public:
  using Id = AddressBook::Id;

  RewardLedger(MemoryBudget& budget, const CheckedMutex& guard);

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
    guard_.assertHeld();
    return published_;
  }

  // Records payment `index` (published() and onwards, in order) and links it to its address.
  // For the running distribution alone; its room was made by the calls above.
  void write(uint32_t index, Id to, uint64_t amount);
  void prefetch(Id to) const { __builtin_prefetch(&chains_[to], 1); }
  // Makes the records up to `next` part of the ledger, those from `first` on for `epoch`.
  void publish(uint32_t first, uint32_t next, int64_t epoch);

  // Takes every unclaimed record of `to`, in ledger order: amount and epoch of each.
  void claim(Id to, std::vector<std::pair<uint64_t, int64_t>>& taken);
  // Every unclaimed published record, in ledger order.
  std::vector<Reward> unclaimed(const AddressBook& book) const;
  // Record `index` as a reward of `epoch`.
  Reward at(uint32_t index, int64_t epoch, const AddressBook& book) const;

 private:
  // One payment. Its address and amount never change once written.
  struct Record {
    uint64_t amount;
    Id address;
    // The address's next record, plus one; kClaimed once claimed. A distribution links a
    // published record of an address it pays while a reader may be checking that mark, so both
    // reach it atomically (the mark and the link never meet: a claim waits for the distribution).
    uint32_t next;
    static constexpr uint32_t kClaimed = 1u << 31;
  };
  // An address's unclaimed records, as indexes plus one.
  struct Chain {
    uint32_t head;
    uint32_t tail;
  };

  static uint32_t load(const uint32_t& next) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(next)).load(std::memory_order_relaxed);
  }
  static void store(uint32_t& next, uint32_t value) {
    std::atomic_ref<uint32_t>(next).store(value, std::memory_order_relaxed);
  }
  int64_t epochOf(uint32_t index) const;

  const CheckedMutex& guard_;
  ChunkedArray<Record> records_;
  ChunkedArray<Chain> chains_;  // by address id
  uint32_t published_ = 0;
  // Where each distribution's records start, and its epoch. Kept with room for the next one, so
  // that publishing never allocates.
  std::vector<std::pair<uint32_t, int64_t>> epochs_;
};

}  // namespace vedur::pos
