#pragma once

#include <cstddef>
#include <list>
#include <string_view>
#include <vector>

#include "consensus/pos/types.hpp"
#include "support/string_map.hpp"

namespace vedur::pos {

// The list of unclaimed rewards, in the order recorded. A claim removes every record of one
// address; an index by address makes that cost the records claimed, never the whole list, so no
// claim ever pauses to sweep or compact a ledger of millions.
// Not thread-safe: the registry's lock guards it.
class RewardLedger {
 public:
  void append(Reward reward);
  // Moves out the address's records in ledger order; empty when it has none.
  std::vector<Reward> take(std::string_view address);
  std::vector<Reward> snapshot() const;
  size_t size() const { return records_.size(); }

 private:
  std::list<Reward> records_;
  StringMap<std::vector<std::list<Reward>::iterator>> index_;
};

}  // namespace vedur::pos
