#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "consensus/pos/types.hpp"
#include "support/string_map.hpp"

namespace vedur::pos {

// The list of unclaimed rewards, in the order recorded. A claim removes every record of one
// address; an index by address makes that cost the records claimed rather than the whole list,
// and removed slots are compacted away once they outnumber the live ones.
// Not thread-safe: the registry's lock guards it.
class RewardLedger {
 public:
  void append(Reward reward);
  // Moves out the address's records in ledger order; empty when it has none.
  std::vector<Reward> take(std::string_view address);
  std::vector<Reward> snapshot() const;
  size_t size() const { return live_; }

 private:
  void compact();

  struct Slot {
    Reward reward;
    bool live = true;
  };
  std::vector<Slot> slots_;
  StringMap<std::vector<size_t>> index_;
  size_t live_ = 0;
};

}  // namespace vedur::pos
