#include "consensus/pos/reward_ledger.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <string>

namespace vedur::pos {

RewardLedger::RewardLedger(MemoryBudget& budget, const CheckedMutex& guard)
    : guard_(guard), records_(&budget), chains_(&budget) {
  epochs_.reserve(4);
}

bool RewardLedger::roomForEpoch() {
  guard_.assertHeld();
  if (epochs_.size() < epochs_.capacity()) return true;
  try {
    epochs_.reserve(2 * epochs_.capacity() + 1);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool RewardLedger::readyFor(uint32_t payments) const {
  guard_.assertHeld();
  return epochs_.size() < epochs_.capacity() &&
         (payments == 0 || records_.peek(published_ + payments - 1) != nullptr);
}

void RewardLedger::write(uint32_t index, Id to, uint64_t amount) {
  records_[index] = Record{amount, to, 0};
  Chain& chain = chains_[to];
  if (chain.tail != 0) {
    store(records_[chain.tail - 1].next, index + 1);
  } else {
    chain.head = index + 1;
  }
  chain.tail = index + 1;
}

void RewardLedger::publish(uint32_t first, uint32_t next, int64_t epoch) {
  guard_.assertHeld();
  if (next != first) epochs_.emplace_back(first, epoch);  // has room: see readyFor()
  published_ = next;
}

int64_t RewardLedger::epochOf(uint32_t index) const {
  auto after = std::upper_bound(epochs_.begin(), epochs_.end(), index,
                                [](uint32_t r, const auto& e) { return r < e.first; });
  return std::prev(after)->second;
}

void RewardLedger::claim(Id to, std::vector<std::pair<uint64_t, int64_t>>& taken) {
  guard_.assertHeld();
  const Chain* found = chains_.peek(to);
  if (found == nullptr) return;
  Chain& chain = const_cast<Chain&>(*found);
  for (uint32_t r = chain.head; r != 0;) {
    Record& record = records_[r - 1];
    taken.emplace_back(record.amount, epochOf(r - 1));
    r = load(record.next);
    store(record.next, Record::kClaimed);
  }
  chain = Chain{0, 0};
}

std::vector<Reward> RewardLedger::unclaimed(const AddressBook& book) const {
  guard_.assertHeld();
  std::vector<Reward> out;
  for (uint32_t i = 0; i < published_; ++i) {
    const Record& r = records_[i];
    if (load(r.next) != Record::kClaimed) {
      out.push_back(Reward{std::string(book.view(r.address)), r.amount, epochOf(i)});
    }
  }
  return out;
}

Reward RewardLedger::at(uint32_t index, int64_t epoch, const AddressBook& book) const {
  const Record& r = records_[index];
  return Reward{std::string(book.view(r.address)), r.amount, epoch};
}

}  // namespace vedur::pos
