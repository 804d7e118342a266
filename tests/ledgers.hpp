#pragma once

#include <cstdint>
#include <string_view>

#include "consensus/pos/node_state.hpp"

namespace vedur::pos {

// The node's state as the node builds it, with a way to mint into its token as any minter other
// than the registry would.
struct Ledgers : NodeState {
  using NodeState::NodeState;

  Result mint(std::string_view to, uint64_t amount) { return token->Mint(book.intern(to), amount); }
};

}  // namespace vedur::pos
