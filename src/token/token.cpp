#include "token/token.hpp"

#include <mutex>
#include <new>

namespace vedur::token {

bool validateAddress(std::string_view address) {
  return !address.empty() && address.size() <= 255;
}

Token::Token(std::string name, std::string symbol, uint8_t decimals, uint64_t initialSupply,
             AddressBook& book, MemoryBudget& budget)
    : Name(std::move(name)),
      Symbol(std::move(symbol)),
      Decimals(decimals),
      book_(book),
      // A non-zero initial supply belongs to nobody: it only raises the ceiling that later mints
      // are checked against. The node always starts from 0.
      totalSupply(initialSupply),
      balances(&budget),
      events(&budget) {}

std::unique_ptr<Token> NewToken(std::string name, std::string symbol, uint8_t decimals,
                                uint64_t initialSupply, AddressBook& book, MemoryBudget& budget) {
  return std::make_unique<Token>(std::move(name), std::move(symbol), decimals, initialSupply, book,
                                 budget);
}

void Token::emitEvent(Event event) {
  std::unique_lock lock(mu);
  // Nothing in the node emits events of its own; a caller that does may grow the log freely.
  if (!events.ensureBeyondBudget(eventCount + reservedEvents)) throw std::bad_alloc();
  otherEvents.push_back(std::move(event));
  events[eventCount++] =
      EventRecord{0, AddressBook::kNone, static_cast<uint32_t>(otherEvents.size())};
}

uint64_t Token::TotalSupply() const {
  std::shared_lock lock(mu);
  return totalSupply;
}

uint64_t Token::BalanceOf(std::string_view address) const {
  const AddressBook::Id id = book_.find(address);
  std::shared_lock lock(mu);
  if (id == AddressBook::kNone) return 0;
  const uint64_t* balance = balances.peek(id);
  return balance == nullptr ? 0 : *balance;
}

bool Token::reserveBalance(AddressBook::Id to) {
  return balances.ensure(to);
}

bool Token::reserveMints(uint32_t count) {
  return reserveMints(count, false);
}
bool Token::reserveMintsBeyondBudget(uint32_t count) {
  return reserveMints(count, true);
}

bool Token::reserveMints(uint32_t count, bool beyondBudget) {
  if (count == 0) return true;
  std::unique_lock lock(mu);
  const uint64_t last = uint64_t{eventCount} + reservedEvents + count - 1;
  if (last >= ChunkedArray<EventRecord>::kCapacity) return false;
  const auto index = static_cast<uint32_t>(last);
  if (!(beyondBudget ? events.ensureBeyondBudget(index) : events.ensure(index))) return false;
  reservedEvents += count;
  return true;
}

uint64_t Token::reservedMints() const {
  std::shared_lock lock(mu);
  return reservedEvents;
}

std::vector<Event> Token::Events() const {
  std::shared_lock lock(mu);
  std::vector<Event> out;
  out.reserve(eventCount);
  for (uint32_t i = 0; i < eventCount; ++i) {
    const EventRecord& e = events[i];
    if (e.other != 0) {
      out.push_back(otherEvents[e.other - 1]);
    } else {
      out.push_back(Event{kMintEvent, "", std::string(book_.view(e.to)), e.amount});
    }
  }
  return out;
}

}  // namespace vedur::token
