#include <mutex>

#include "token/token.hpp"

namespace vedur::token {

Result Token::Mint(std::string_view to, uint64_t amount) {
  if (!validateAddress(to)) return Result::failure(kErrInvalidAddress);
  if (amount == 0) return Result::failure(kErrZeroAmount);

  std::unique_lock lock(mu);
  auto it = balances.find(to);
  uint64_t balance = it == balances.end() ? 0 : it->second;
  // balance + amount > 2^64-1  <=>  balance > ~amount, tested without the sum wrapping.
  if (balance > ~amount) return Result::failure(kErrBalanceOverflow);
  if (totalSupply > ~amount) return Result::failure(kErrSupplyOverflow);

  if (it == balances.end()) {
    balances.emplace(std::string(to), amount);
  } else {
    it->second = balance + amount;
  }
  totalSupply += amount;
  // Appended under the hold already taken: the lock is not re-entrant, so no emitEvent() here.
  events.push_back(Event{kMintEvent, "", std::string(to), amount});
  return Result::success();
}

}  // namespace vedur::token
