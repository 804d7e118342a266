#pragma once

#include <string_view>
#include <thread>

#include "consensus/pos/registry.hpp"

namespace vedur::pos {

// A claim as the node makes it: asked again, until no running distribution that may pay the
// address holds it back.
template <typename Ledger = Registry>
ClaimResult claimWhenPublished(Ledger& registry, std::string_view address) {
  for (;;) {
    if (std::optional<ClaimResult> claim = registry.ClaimRewards(address)) return *claim;
    std::this_thread::yield();
  }
}

}  // namespace vedur::pos
