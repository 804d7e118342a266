#include "consensus/pos/reward_ledger.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <string>

namespace vedur::pos {

RewardLedger::RewardLedger(MemoryBudget& budget, const StripedMutex& guard)
    : guard_(guard), records_(&budget), chains_(&budget), epochs_(std::make_shared<Epochs>()) {}

bool RewardLedger::roomForEpoch() {
  guard_.assertAllHeld();
  if (nextEpochs_) return true;
  try {
    auto next = std::make_shared<Epochs>();
    next->reserve(epochs_->size() + 1);
    next->assign(epochs_->begin(), epochs_->end());
    nextEpochs_ = std::move(next);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool RewardLedger::readyFor(uint32_t payments) const {
  guard_.assertAllHeld();
  // The last slot goes unused: its index plus one would reach a chain head's flags. A
  // distribution that would need it finds no room, since the room it then asks for lies past
  // the end, and does not start.
  return nextEpochs_ && (payments == 0 || (uint64_t{published_} + payments <= kEndMask &&
                                           records_.peek(published_ + payments - 1) != nullptr));
}

void RewardLedger::write(uint32_t index, Id to, uint64_t amount) {
  records_[index] = Record{amount, to, 0};
  Chain& chain = chains_[to];
  if (const uint32_t tail = chain.tail; tail != 0) {
    storeField(records_[tail - 1].next, index + 1);
  } else {
    storeField(chain.head, index + 1);
  }
  storeField(chain.tail, index + 1);
}

void RewardLedger::publish(uint32_t first, uint32_t next, int64_t epoch) {
  guard_.assertAllHeld();
  if (next != first) {
    nextEpochs_->emplace_back(first, epoch);  // has room: see readyFor()
    epochs_ = std::move(nextEpochs_);
  }
  published_ = next;
}

int64_t RewardLedger::epochOf(const Epochs& epochs, uint32_t index) {
  auto after = std::upper_bound(epochs.begin(), epochs.end(), index,
                                [](uint32_t r, const auto& e) { return r < e.first; });
  return std::prev(after)->second;
}

RewardLedger::Hold RewardLedger::hold(Id to, Held& held) {
  guard_.assertHeld(to);
  const Chain* found = chains_.peek(to);
  if (found == nullptr) return Hold::kNone;
  Chain& chain = const_cast<Chain&>(*found);
  if ((chain.head & kHeldBit) != 0) return Hold::kBusy;
  // No distribution is writing this chain now: what earlier claims settled can go from its head.
  if ((chain.head & kSettledBit) != 0) {
    const uint32_t rest = loadField(records_[(chain.head & kEndMask) - 1].next);
    storeField(chain.head, rest);
    if (rest == 0) storeField(chain.tail, 0);
  }
  if (chain.head == 0) return Hold::kNone;
  held = Held{chain.head, chain.tail, epochs_};
  // The held end is kept with the mark: until the claim settles or lets go, its records are on
  // their way to a client, and the ledger's own view leaves them out.
  storeField(chain.head, kHeldBit | chain.tail);
  return Hold::kHeld;
}

void RewardLedger::settle(Id to, uint32_t last) {
  guard_.assertHeld(to);
  storeField(chains_[to].head, kSettledBit | last);
}

void RewardLedger::release(Id to, uint32_t first) {
  guard_.assertHeld(to);
  storeField(chains_[to].head, first);
}

std::vector<Reward> RewardLedger::unclaimed(const AddressBook& book) const {
  guard_.assertAllHeld();
  std::vector<Reward> out;
  for (uint32_t i = 0; i < published_; ++i) {
    const Record& r = records_[i];
    // The address's records before its chain's head were claimed by earlier claims; under a
    // mark, those up to its end were claimed too, or are held by a claim in progress.
    const uint32_t head = loadField(chains_[r.address].head);
    if ((head & kFlags) == 0 ? head != 0 && i + 1 >= head : i + 1 > (head & kEndMask)) {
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
