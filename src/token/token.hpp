#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "support/string_map.hpp"
#include "token/events.hpp"

namespace vedur::token {

inline constexpr std::string_view kErrInvalidAddress = "invalid address";
inline constexpr std::string_view kErrZeroAmount = "amount must be > 0";
inline constexpr std::string_view kErrBalanceOverflow = "mint amount causes balance overflow";
inline constexpr std::string_view kErrSupplyOverflow = "mint amount causes total supply overflow";

// True for addresses of 1 to 255 bytes.
bool validateAddress(std::string_view address);

// The chain's single token. Every field below the descriptive ones is guarded by `mu`, which is
// never taken twice by one operation.
class Token {
 public:
  Token(std::string name, std::string symbol, uint8_t decimals, uint64_t initialSupply);
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  const std::string Name;
  const std::string Symbol;
  const uint8_t Decimals;

  // Credits `amount` new units to `to`. Fails, changing nothing, on an invalid address, a zero
  // amount, or an amount that would overflow the balance or the supply.
  Result Mint(std::string_view to, uint64_t amount);

  // Appends one event under the write lock.
  void emitEvent(Event event);

  // Read-side views, taken under the read lock; the node itself never reads the ledger back.
  uint64_t TotalSupply() const;
  uint64_t BalanceOf(std::string_view address) const;
  size_t HolderCount() const;
  std::vector<Event> Events() const;

 private:
  mutable std::shared_mutex mu;
  uint64_t totalSupply;
  StringMap<uint64_t> balances;
  StringMap<StringMap<uint64_t>> allowances;
  std::vector<Event> events;
};

std::unique_ptr<Token> NewToken(std::string name, std::string symbol, uint8_t decimals,
                                uint64_t initialSupply);

}  // namespace vedur::token
