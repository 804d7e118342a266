#include "consensus/pos/reward_ledger.hpp"

namespace vedur::pos {

void RewardLedger::append(Reward reward) {
  auto it = index_.find(reward.Address);
  if (it == index_.end()) it = index_.emplace(reward.Address, std::vector<size_t>{}).first;
  it->second.push_back(slots_.size());
  slots_.push_back(Slot{std::move(reward)});
  ++live_;
}

std::vector<Reward> RewardLedger::take(std::string_view address) {
  auto it = index_.find(address);
  if (it == index_.end()) return {};
  std::vector<Reward> out;
  out.reserve(it->second.size());
  for (size_t i : it->second) {
    out.push_back(std::move(slots_[i].reward));
    slots_[i].live = false;
  }
  live_ -= out.size();
  index_.erase(it);
  if (slots_.size() - live_ > live_ && slots_.size() > 64) compact();
  return out;
}

void RewardLedger::compact() {
  std::vector<Slot> kept;
  kept.reserve(live_);
  for (auto& slot : slots_) {
    if (slot.live) kept.push_back(std::move(slot));
  }
  slots_ = std::move(kept);
  for (auto& [address, positions] : index_) positions.clear();
  for (size_t i = 0; i < slots_.size(); ++i) index_.find(slots_[i].reward.Address)->second.push_back(i);
}

std::vector<Reward> RewardLedger::snapshot() const {
  std::vector<Reward> out;
  out.reserve(live_);
  for (const auto& slot : slots_) {
    if (slot.live) out.push_back(slot.reward);
  }
  return out;
}

}  // namespace vedur::pos
