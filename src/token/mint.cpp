#include <mutex>

#include "token/token.hpp"

namespace vedur::token {

Result Token::validate(std::string_view to, uint64_t amount) const {
  if (!validateAddress(to)) return Result::failure(kErrInvalidAddress);
  if (amount == 0) return Result::failure(kErrZeroAmount);
  return Result::success();
}

Result Token::Mint(std::string_view to, uint64_t amount) {
  if (Result r = validate(to, amount); !r) return r;
  const AddressBook::Id id = book_->intern(to);
  if (id == AddressBook::kNone) return Result::noRoom(kErrNoRoom);
  return credit(id, amount);
}

Result Token::Mint(AddressBook::Id to, uint64_t amount) {
  if (Result r = validate(book_->view(to), amount); !r) return r;
  return credit(to, amount);
}

Result Token::credit(AddressBook::Id to, uint64_t amount) {
  // Room before anything is written, so a mint that cannot be recorded whole changes nothing.
  // Minting is never refused for the budget: its room was normally reserved long before.
  if (!balances.ensureBeyondBudget(to)) return Result::noRoom(kErrNoRoom);
  std::unique_lock lock(mu);
  uint64_t& balance = balances[to];
  // balance + amount > 2^64-1  <=>  balance > ~amount, tested without the sum wrapping.
  if (balance > ~amount) return Result::failure(kErrBalanceOverflow);
  if (totalSupply > ~amount) return Result::failure(kErrSupplyOverflow);

  if (!events.ensureBeyondBudget(eventCount)) return Result::noRoom(kErrNoRoom);

  if (balance == 0) ++holders;
  balance += amount;
  totalSupply += amount;
  // Appended under the hold already taken: the lock is not re-entrant, so no emitEvent() here.
  if (reservedEvents != 0) --reservedEvents;
  events[eventCount++] = EventRecord{amount, to, 0};
  return Result::success();
}

}  // namespace vedur::token
