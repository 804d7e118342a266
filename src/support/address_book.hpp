#pragma once

#include <atomic>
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
// What the book stores is counted in the memory budget it is given, the budget its owner counts
// the rest of the state in. An address that does not fit is refused whole.
//
// Thread-safe. Looking an address up takes no lock and writes nothing that other threads read;
// adding one that fits its cell to a large table takes no lock either, only a slot (by
// compare-and-swap) and, once in a while, a block of room from its shard (the table is split by
// hash into shards); other additions take the lock of their shard, so threads adding different
// addresses rarely meet. Ids are handed out in the order addresses arrive, which
// between threads is a race: nothing may be ordered by id, only looked up by it. Each thread takes
// ids in blocks, so that threads adding addresses at once write records of their own rather than
// neighbours in one cache line.
class AddressBook {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = UINT32_MAX;

  // Counts what it stores in `budget`, which must outlive it.
  explicit AddressBook(MemoryBudget& budget);
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;
  ~AddressBook();

  // Makes the calling thread's record for lookups now, rather than at its first lookup: its end
  // is registered with the thread, which needs memory that a refusal there would leave the
  // process without.
  static void prepareThread();

  // An address with its hash taken, so that a caller who will look it up after other work can
  // hash it first (see prefetchSlot). Only hashed() makes one, so the hash always fits the bytes;
  // another book, with another key, hashes them again.
  class Hashed {
   public:
    uint64_t hash() const { return hash_; }

   private:
    friend class AddressBook;
    Hashed(const AddressBook* book, std::string_view bytes, uint64_t hash)
        : book_(book), bytes_(bytes), hash_(hash) {}
    const AddressBook* book_;
    std::string_view bytes_;
    uint64_t hash_;
  };
  // Keyed with the key of the process when the book was made, so where an address lands is a
  // secret of this process. Nothing the book returns depends on it.
  Hashed hashed(std::string_view address) const {
    return {this, address, keyedHash(key_, address)};
  }

  // The id of `address`, adding it when it is new; kNone, changing nothing, when a new address
  // finds no room (the budget, the kernel, or every id handed out).
  Id intern(std::string_view address) { return intern(hashed(address)); }
  Id intern(const Hashed& address);
  // The id of `address`, or kNone when it was never interned.
  Id find(std::string_view address) const { return find(hashed(address)); }
  Id find(const Hashed& address) const { return findCalling(address, nullptr, nullptr); }
  // The same, calling `onCandidate(id)` as soon as the table names an id for this hash, before
  // its bytes are compared: a caller can start fetching its own records of the address while
  // the comparison waits for memory. A candidate that then turns out wrong cost only that fetch.
  template <typename OnCandidate>
  Id find(const Hashed& address, const OnCandidate& onCandidate) const {
    return findCalling(
        address, [](const void* f, Id id) { (*static_cast<const OnCandidate*>(f))(id); },
        &onCandidate);
  }
  // Starts fetching the line of the table where `address` is kept or would be added, without
  // taking its shard's lock: a caller that looks up two addresses in turn can then have the
  // second on its way while it waits for the first.
  void prefetchSlot(const Hashed& address) const;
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

  // How many addresses each shard holds: how evenly the hash spreads them.
  std::vector<size_t> shardSizes() const;

  // Ids handed out so far; every id below is interned or held by a thread's block.
  Id idsTaken() const { return next_.load(std::memory_order_relaxed); }

  // For tests of threads adding one address at once: `hook(context)` is called on an interning
  // thread that did not find its address without the lock, just before it takes its shard's
  // lock. Set it while no thread interns.
  void setNewAddressHookForTesting(void (*hook)(void*), void* context) {
    newAddressHook_ = hook;
    newAddressContext_ = context;
  }

 private:
  // One per id, a cache line's half: an address of up to kInline bytes (nearly all of them) is
  // held right here, so finding or reading it costs one memory access after the table's.
  static constexpr uint32_t kInline = 28;
  struct Cell {
    uint32_t size;
    char bytes[kInline];  // or, for a longer address, where its bytes are kept
  };
  static_assert(sizeof(Cell) == 32);
  // What a shard's table holds for an address: the low 32 bits of its hash, so that growing the
  // table never reads the address bytes again, and its id plus one, so that zeroed memory is an
  // empty slot.
  struct alignas(8) Slot {  // read and written whole, as one 8-byte word
    uint32_t hash;
    uint32_t idPlusOne;
  };
  // Slots are probed a cache line at a time. A lookup reads one line of the table, nearly always
  // the line its hash names, which prefetchSlot() can fetch ahead of the lookup.
  static constexpr size_t kSlotsPerBucket = 8;
  struct alignas(64) Bucket {
    Slot slots[kSlotsPerBucket];
  };
  struct Shard;

  static constexpr unsigned kShardBits = 6;
  static constexpr Id kIdBlock = 64;
  // Ids stay below the capacity of the cells that hold them, so they never wrap; 2^30 of them.
  static constexpr Id kMaxIds = static_cast<Id>(ChunkedArray<Cell>::kCapacity);
  static_assert(kMaxIds % kIdBlock == 0 && kMaxIds < kNone);

  Shard& shardOf(uint64_t h) const;
  Id findCalling(const Hashed& address, void (*onCandidate)(const void*, Id),
                 const void* context) const;
  static constexpr Id kLocked = kNone - 1;  // internWithoutLock(): take the lock instead
  Id internWithoutLock(Shard& shard, std::string_view bytes, uint32_t h);
  struct ThreadBlock {
    uint64_t book = 0;
    Id next = 0, end = 0;
    bool cellsMade = false;
  };
  static ThreadBlock& threadBlock();
  Id takeId();
  // An id just taken that names no address after all: the thread keeps it for its next one.
  void giveBackId(Id id);

  const uint64_t serial_;
  const HashKey key_;
  MemoryBudget& budget_;
  std::unique_ptr<Shard[]> shards_;
  ChunkedArray<Cell> cells_{&budget_};
  std::atomic<Id> next_{0};
  void (*newAddressHook_)(void*) = nullptr;
  void* newAddressContext_ = nullptr;
};

}  // namespace vedur
