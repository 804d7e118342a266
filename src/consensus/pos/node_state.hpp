#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "consensus/pos/registry.hpp"
#include "support/address_book.hpp"
#include "support/memory_budget.hpp"
#include "token/token.hpp"

namespace vedur::pos {

// The node's shared state with its one owner: the memory budget everything is counted in, the
// address book that every ledger names addresses by, the token, and the registry that pays into
// it. Each is built on what it uses, in that order, and they go in the reverse one, so that the
// budget outlives all that is counted in it. Run owns the node's and hands each layer its part;
// tests and benchmarks build their own.
struct NodeState {
  explicit NodeState(size_t budgetBytes = MemoryBudget::kUnlimited, uint64_t initialSupply = 0);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  MemoryBudget budget;
  AddressBook book;
  std::unique_ptr<token::Token> token;
  Registry registry;
};

}  // namespace vedur::pos
