#include "consensus/pos/node_state.hpp"

namespace vedur::pos {

NodeState::NodeState(size_t budgetBytes, uint64_t initialSupply)
    : budget(budgetBytes),
      book(budget),
      token(token::NewToken("DevizI", "TX", 18, initialSupply, book, budget)),
      registry(*token, book, budget) {}

}  // namespace vedur::pos
