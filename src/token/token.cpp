#include "token/token.hpp"

#include <mutex>

namespace vedur::token {

bool validateAddress(std::string_view address) {
  return !address.empty() && address.size() <= 255;
}

Token::Token(std::string name, std::string symbol, uint8_t decimals, uint64_t initialSupply)
    : Name(std::move(name)),
      Symbol(std::move(symbol)),
      Decimals(decimals),
      // A non-zero initial supply belongs to nobody: it only raises the ceiling that later mints
      // are checked against. The node always starts from 0.
      totalSupply(initialSupply) {}

std::unique_ptr<Token> NewToken(std::string name, std::string symbol, uint8_t decimals,
                                uint64_t initialSupply) {
  return std::make_unique<Token>(std::move(name), std::move(symbol), decimals, initialSupply);
}

void Token::emitEvent(Event event) {
  std::unique_lock lock(mu);
  events.push_back(std::move(event));
}

uint64_t Token::TotalSupply() const {
  std::shared_lock lock(mu);
  return totalSupply;
}

uint64_t Token::BalanceOf(std::string_view address) const {
  std::shared_lock lock(mu);
  auto it = balances.find(address);
  return it == balances.end() ? 0 : it->second;
}

size_t Token::HolderCount() const {
  std::shared_lock lock(mu);
  return balances.size();
}

std::vector<Event> Token::Events() const {
  std::shared_lock lock(mu);
  return events;
}

}  // namespace vedur::token
