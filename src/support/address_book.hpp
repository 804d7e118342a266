#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "support/chunked_array.hpp"
#include "support/keyed_hash.hpp"
#include "support/memory_budget.hpp"

namespace vedur {

// Every address the node has seen, each stored once and named by a small id, so that stakes,
// delegation copies, balances, events and reward records hold four bytes instead of a string.
// Byte strings of any length are accepted, the empty one included; an id never changes, is never
// given to a second address, and an address is never forgotten.
//
// The book also keeps the memory budget of the state built on it: the ledgers that share the
// book count their own storage there too. An address that does not fit is refused whole.
//
// Thread-safe, and split by hash into shards with a lock each, so threads interning different
// addresses rarely meet. Ids are handed out in the order addresses arrive, which between threads
// is a race: nothing may be ordered by id, only looked up by it. Each thread takes ids in blocks,
// so that threads adding addresses at once write records of their own rather than neighbours in
// one cache line.
class AddressBook {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = UINT32_MAX;

  // `budgetBytes` bounds the state counted here; the node sets it from the machine.
  explicit AddressBook(size_t budgetBytes = MemoryBudget::kUnlimited);
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;
  ~AddressBook();

  // The id of `address`, adding it when it is new; kNone, changing nothing, when a new address
  // finds no room (the budget, the kernel, or every id handed out).
  Id intern(std::string_view address);
  // The id of `address`, or kNone when it was never interned.
  Id find(std::string_view address) const;
  // The bytes of an id that intern() returned.
  std::string_view view(Id id) const {
    const Cell& c = cells_[id];
    if (c.size <= kInline) return {c.bytes, c.size};
    const char* heap;
    std::memcpy(&heap, c.bytes, sizeof heap);
    return {heap, c.size};
  }
  // Starts fetching what view(id) will read, for loops that know the ids they will need.
  void prefetch(Id id) const {
    if (const Cell* c = cells_.peek(id)) __builtin_prefetch(c);
  }

  // The hash of address bytes that picks a shard and a slot: keyed with the key of the process
  // when the book was made, so where an address lands is a secret of this process. Nothing the
  // book returns depends on it.
  uint64_t hash(std::string_view bytes) const { return keyedHash(key_, bytes); }
  // How many addresses each shard holds: how evenly the hash spreads them.
  std::vector<size_t> shardSizes() const;

  MemoryBudget& budget() { return budget_; }
  const MemoryBudget& budget() const { return budget_; }
  // Ids handed out so far; every id below is interned or held by a thread's block.
  Id idsTaken() const { return next_.load(std::memory_order_relaxed); }

 private:
  // One per id, a cache line's half: an address of up to kInline bytes (nearly all of them) is
  // held right here, so finding or reading it costs one memory access after the table's.
  static constexpr uint32_t kInline = 28;
  struct Cell {
    uint32_t size;
    char bytes[kInline];  // or, for a longer address, where its bytes are kept
  };
  static_assert(sizeof(Cell) == 32);
  // What a shard's table holds: the id, and 32 bits of its hash so growing the table never
  // reads the address bytes again.
  struct Slot {
    Id id;
    uint32_t hash;
  };
  // What a lookup carries: the bytes, and the hash already taken to pick the shard, so the
  // table does not hash them a second time (and under the shard's lock).
  struct Probe {
    std::string_view bytes;
    uint32_t hash;
  };
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(const Slot& s) const { return s.hash; }
    size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct SlotEq {
    using is_transparent = void;
    const AddressBook* book = nullptr;
    bool operator()(const Slot& a, const Slot& b) const { return a.id == b.id; }
    bool operator()(const Probe& p, const Slot& b) const { return p.bytes == book->view(b.id); }
    bool operator()(const Slot& a, const Probe& p) const { return book->view(a.id) == p.bytes; }
  };
  struct Shard;

  static constexpr unsigned kShardBits = 6;
  static constexpr Id kIdBlock = 64;
  // Ids stay below the capacity of the cells that hold them, so they never wrap; 2^30 of them.
  static constexpr Id kMaxIds = static_cast<Id>(ChunkedArray<Cell>::kCapacity);
  static_assert(kMaxIds % kIdBlock == 0 && kMaxIds < kNone);

  Shard& shardOf(uint64_t h) const;
  Id takeId();

  const uint64_t serial_;
  const HashKey key_;
  MemoryBudget budget_;
  std::unique_ptr<Shard[]> shards_;
  ChunkedArray<Cell> cells_{&budget_};
  std::atomic<Id> next_{0};
};

}  // namespace vedur
