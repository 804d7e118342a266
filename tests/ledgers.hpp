#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "consensus/pos/registry.hpp"
#include "support/address_book.hpp"
#include "support/memory_budget.hpp"
#include "token/token.hpp"

namespace vedur::pos {

// A token and the registry that pays into it, built as the node builds them: on one address
// book, which keeps the budget that all their state is counted against.
struct Ledgers {
  explicit Ledgers(size_t budgetBytes = MemoryBudget::kUnlimited, uint64_t initialSupply = 0)
      : book(std::make_shared<AddressBook>(budgetBytes)),
        token(token::NewToken("DevizI", "TX", 18, initialSupply, book)),
        registry(*token) {}

  MemoryBudget& budget() { return book->budget(); }
  // Mints straight into the token, as any minter other than the registry would.
  Result mint(std::string_view to, uint64_t amount) {
    return token->Mint(book->intern(to), amount);
  }

  std::shared_ptr<AddressBook> book;
  std::unique_ptr<token::Token> token;
  Registry registry;
};

}  // namespace vedur::pos
