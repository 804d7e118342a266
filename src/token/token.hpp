#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/address_book.hpp"
#include "support/chunked_array.hpp"
#include "support/keyed_hash.hpp"
#include "support/result.hpp"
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
  // Addresses are named by their ids in `book`, which the registry that pays into this token
  // uses too, so that its payments need no lookups. The ledger's storage is counted in `budget`.
  // Both belong to whoever owns the state, and outlive the token.
  Token(std::string name, std::string symbol, uint8_t decimals, uint64_t initialSupply,
        AddressBook& book, MemoryBudget& budget);
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  const std::string Name;
  const std::string Symbol;
  const uint8_t Decimals;

  // Credits `amount` new units to the address that `to` names in book(). Fails, changing
  // nothing, on an invalid address (kNone and ids the book never handed out among them), a zero
  // amount, or an amount that would overflow the balance or the supply.
  Result Mint(AddressBook::Id to, uint64_t amount);

  // Mints one after another under one hold of the write lock, for a minter paying a long list:
  // each call checks and does what Mint() does. Taking the lock for every mint cost a
  // distribution two fifths of its time, since each taking waits until the stores of the mints
  // before it are done. The lock is held from construction to destruction, and let go and taken
  // again by yield(), which the minter calls often enough that others are not kept waiting.
  class Minting {
   public:
    explicit Minting(Token& token) : token_(token), lock_(token.mu) {}
    Minting(const Minting&) = delete;
    Minting& operator=(const Minting&) = delete;

    Result Mint(AddressBook::Id to, uint64_t amount);
    void yield() {
      lock_.unlock();
      lock_.lock();
    }

   private:
    Token& token_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Appends one event under the write lock.
  void emitEvent(Event event);

  // Room for minting later without allocating: the balance of `to`, and `count` more events.
  // Whoever will mint takes it as the addresses it will pay appear, so that minting itself never
  // needs memory the budget may no longer have. False, changing nothing, when there is no room.
  [[nodiscard]] bool reserveBalance(AddressBook::Id to);
  [[nodiscard]] bool reserveMints(uint32_t count);
  // The same, for a minter whose reserved mints were used by others: counted but never refused.
  [[nodiscard]] bool reserveMintsBeyondBudget(uint32_t count);
  // Mints that reserved room and have not yet used it.
  uint64_t reservedMints() const;

  // Read-side views, taken under the read lock; the node itself never reads the ledger back.
  uint64_t TotalSupply() const;
  uint64_t BalanceOf(std::string_view address) const;
  std::vector<Event> Events() const;

  AddressBook& book() const { return book_; }
  // Starts fetching the balance of `to`, for a caller about to mint to many known ids.
  void prefetch(AddressBook::Id to) const {
    if (const uint64_t* balance = balances.peek(to)) __builtin_prefetch(balance, 1);
  }

 private:
  // An event in the log. A mint (type "Mint", no sender) is the whole record; any other event
  // is kept in full on the side and named by `other`, one past its place there.
  struct EventRecord {
    uint64_t amount;
    AddressBook::Id to;
    uint32_t other;
  };

  bool reserveMints(uint32_t count, bool beyondBudget);
  // Mint()'s checks that need no lock, and its part under the write lock, which the caller holds.
  Result checkMint(AddressBook::Id to, uint64_t amount);
  Result mintHeld(AddressBook::Id to, uint64_t amount);

  // By owner, then by spender: addresses that clients choose, hence the keyed hash.
  template <typename V>
  using ByAddress = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  AddressBook& book_;
  mutable std::shared_mutex mu;
  uint64_t totalSupply;
  ChunkedArray<uint64_t> balances;  // by address id; 0 if never credited
  ByAddress<ByAddress<uint64_t>> allowances;
  ChunkedArray<EventRecord> events;
  uint32_t eventCount = 0;
  uint32_t reservedEvents = 0;  // room made past eventCount for mints to come
  std::vector<Event> otherEvents;
};

std::unique_ptr<Token> NewToken(std::string name, std::string symbol, uint8_t decimals,
                                uint64_t initialSupply, AddressBook& book, MemoryBudget& budget);

}  // namespace vedur::token
