#include "consensus/pos/reward_ledger.hpp"

namespace vedur::pos {

void RewardLedger::append(Reward reward) {
  auto it = index_.find(reward.Address);
  if (it == index_.end())
    it = index_.emplace(reward.Address, std::vector<std::list<Reward>::iterator>{}).first;
  records_.push_back(std::move(reward));
  it->second.push_back(std::prev(records_.end()));
}

std::vector<Reward> RewardLedger::take(std::string_view address) {
  auto it = index_.find(address);
  if (it == index_.end()) return {};
  std::vector<Reward> out;
  out.reserve(it->second.size());
  for (auto record : it->second) {
    out.push_back(std::move(*record));
    records_.erase(record);
  }
  index_.erase(it);
  return out;
}

std::vector<Reward> RewardLedger::snapshot() const {
  return {records_.begin(), records_.end()};
}

}  // namespace vedur::pos
