#include <mutex>

#include "token/token.hpp"

namespace vedur::token {

Result Token::checkMint(AddressBook::Id to, uint64_t amount) {
  // An id the book never handed out (kNone is one) names no address, so none that is valid.
  if (to >= book_.idsTaken() || !validateAddress(book_.view(to))) {
    return Result::failure(kErrInvalidAddress);
  }
  if (amount == 0) return Result::failure(kErrZeroAmount);

  // Room before anything is written, so a mint that cannot be recorded whole changes nothing.
  // Minting is never refused for the budget: its room was normally reserved long before.
  if (!balances.ensureBeyondBudget(to)) return Result::noRoom(kErrNoRoom);
  return Result::success();
}

Result Token::mintHeld(AddressBook::Id to, uint64_t amount) {
  uint64_t& balance = balances[to];
  // balance + amount > 2^64-1  <=>  balance > ~amount, tested without the sum wrapping.
  if (balance > ~amount) return Result::failure(kErrBalanceOverflow);
  if (totalSupply > ~amount) return Result::failure(kErrSupplyOverflow);

  if (!events.ensureBeyondBudget(eventCount)) return Result::noRoom(kErrNoRoom);

  balance += amount;
  totalSupply += amount;
  // Appended under the hold already taken: the lock is not re-entrant, so no emitEvent() here.
  if (reservedEvents != 0) --reservedEvents;
  events[eventCount++] = EventRecord{amount, to, 0};
  return Result::success();
}

Result Token::Mint(AddressBook::Id to, uint64_t amount) {
  if (Result checked = checkMint(to, amount); !checked.ok()) return checked;
  std::unique_lock lock(mu);
  return mintHeld(to, amount);
}

Result Token::Minting::Mint(AddressBook::Id to, uint64_t amount) {
  if (Result checked = token_.checkMint(to, amount); !checked.ok()) return checked;
  return token_.mintHeld(to, amount);
}

}  // namespace vedur::token
