#include "support/address_book.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace vedur {

namespace {

// Addresses too long for their cell are copied into blocks of this size; much longer ones get a
// block of their own, so a stray megabyte address wastes nothing beyond itself.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kOwnBlockAbove = kBlockSize / 8;
}  // namespace

// Aligned so that threads working in neighbouring shards never share a cache line.
struct alignas(128) AddressBook::Shard {
  // Makes room for an address longer than its cell and for one more slot. A refusal leaves
  // every address as it was; room already made for the next one (a block, a larger table) may
  // stay. The bytes come first: an address too long for the budget then costs nothing at all.
  bool makeRoom(MemoryBudget& budget, size_t bytes) {
    return (bytes <= kInline || roomForBytes(budget, bytes)) && growTableIfFull(budget);
  }

  // Copies an address into the room makeRoom() made for it.
  const char* store(std::string_view bytes) {
    if (bytes.size() > kOwnBlockAbove) {
      blocks.push_back(std::move(pendingOwn));
      std::memcpy(blocks.back().get(), bytes.data(), bytes.size());
      return blocks.back().get();
    }
    char* at = cursor;
    std::memcpy(at, bytes.data(), bytes.size());
    cursor += bytes.size();
    room -= bytes.size();
    return at;
  }

  // The slot holding `bytes`, or null. A lookup stops at the first empty slot: nothing is ever
  // removed, so an address is never kept past one.
  const Slot* find(const AddressBook& book, std::string_view bytes, uint32_t h,
                   void (*onCandidate)(const void*, Id) = nullptr,
                   const void* context = nullptr) const {
    if (table == nullptr) return nullptr;
    for (size_t b = h & mask;; b = (b + 1) & mask) {
      for (const Slot& s : table[b].slots) {
        if (s.idPlusOne == 0) return nullptr;
        if (s.hash != h) continue;
        if (onCandidate != nullptr) onCandidate(context, s.idPlusOne - 1);
        if (book.view(s.idPlusOne - 1) == bytes) return &s;
      }
    }
  }

  // The first empty slot on the way from the bucket `h` names. The table is never full (see
  // growTableIfFull), so there is one.
  static Slot* emptySlot(Bucket* buckets, size_t bucketMask, uint32_t h) {
    for (size_t b = h & bucketMask;; b = (b + 1) & bucketMask) {
      for (Slot& s : buckets[b].slots) {
        if (s.idPlusOne == 0) return &s;
      }
    }
  }

  void add(uint32_t h, Id id) {
    *emptySlot(table.get(), mask, h) = Slot{h, id + 1};
    ++count;
  }

  // Past seven eighths full, a lookup would more often run on into the next line; the table
  // doubles instead, its old copy counted too until the new one is filled.
  bool growTableIfFull(MemoryBudget& budget) {
    const size_t capacity = table == nullptr ? 0 : (mask + 1) * kSlotsPerBucket;
    if (count < capacity / 8 * 7) return true;
    const size_t buckets = table == nullptr ? 2 : 2 * (mask + 1);
    const size_t bytes = buckets * sizeof(Bucket);
    if (!budget.tryTake(bytes)) return false;
    std::unique_ptr<Bucket[]> fresh(new (std::nothrow) Bucket[buckets]());
    if (fresh == nullptr) {
      budget.give(bytes);
      return false;
    }
    for (size_t b = 0; table != nullptr && b <= mask; ++b) {
      for (const Slot& s : table[b].slots) {
        if (s.idPlusOne != 0) *emptySlot(fresh.get(), buckets - 1, s.hash) = s;
      }
    }
    budget.give(tableBytes);
    tableBytes = bytes;
    table = std::move(fresh);
    mask = buckets - 1;
    seenTable.store(table.get(), std::memory_order_relaxed);
    seenMask.store(mask, std::memory_order_relaxed);
    return true;
  }

  bool roomForBytes(MemoryBudget& budget, size_t bytes) {
    const bool own = bytes > kOwnBlockAbove;
    if (!own && bytes <= room) return true;
    const size_t size = own ? bytes : kBlockSize;
    if (!budget.tryTake(size)) return false;
    std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
    if (block == nullptr || (!own && blocks.size() == blocks.capacity() && !growBlockList())) {
      budget.give(size);
      return false;
    }
    if (own) {
      // Given back if the address then gets no id; only one address is added at a time here.
      pendingOwn = std::move(block);
      pendingBytes = size;
      return blocks.size() < blocks.capacity() || growBlockList();
    }
    cursor = block.get();
    room = kBlockSize;
    blocks.push_back(std::move(block));
    return true;
  }

  bool growBlockList() {
    try {
      blocks.reserve(2 * blocks.size() + 8);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Returns the room makeRoom() took for an address that was not added after all.
  void abandon(MemoryBudget& budget) {
    if (pendingOwn != nullptr) {
      pendingOwn.reset();
      budget.give(pendingBytes);
    }
  }

  std::mutex mu;
  std::unique_ptr<Bucket[]> table;  // none until the first address
  size_t mask = 0;                  // buckets in `table`, less one: a power of two
  size_t count = 0;
  size_t tableBytes = 0;  // what `table` is counted as in the budget
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cursor = nullptr;
  size_t room = 0;
  std::unique_ptr<char[]> pendingOwn;
  size_t pendingBytes = 0;
  // The table as prefetchSlot() sees it without the lock: written only as the table grows.
  std::atomic<const Bucket*> seenTable{nullptr};
  std::atomic<size_t> seenMask{0};
};

namespace {
std::atomic<uint64_t> bookSerials{0};
}  // namespace

AddressBook::AddressBook(size_t budgetBytes)
    : serial_(bookSerials.fetch_add(1, std::memory_order_relaxed) + 1),
      key_(processHashKey()),
      budget_(budgetBytes),
      shards_(std::make_unique<Shard[]>(size_t{1} << kShardBits)) {}

AddressBook::~AddressBook() = default;

AddressBook::Shard& AddressBook::shardOf(uint64_t h) const {
  return shards_[h >> (64 - kShardBits)];
}

std::vector<size_t> AddressBook::shardSizes() const {
  std::vector<size_t> sizes(size_t{1} << kShardBits);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::lock_guard lock(shards_[i].mu);
    sizes[i] = shards_[i].count;
  }
  return sizes;
}

AddressBook::Id AddressBook::takeId() {
  // This thread's block of ids in this book. A book made later at the same address has another
  // serial, so a block is never taken from a book that is gone.
  thread_local struct {
    uint64_t book = 0;
    Id next = 0, end = 0;
    bool cellsMade = false;
  } block;
  if (block.book != serial_ || block.next == block.end) {
    Id first = next_.load(std::memory_order_relaxed);
    do {
      if (first >= kMaxIds) return kNone;
    } while (!next_.compare_exchange_weak(first, first + kIdBlock, std::memory_order_relaxed));
    block = {serial_, first, first + kIdBlock, false};
  }
  // An id is spent only once its cell exists: a refusal keeps the block for the next address.
  // A block lies within one chunk of cells, so making its last cell makes them all.
  static_assert(ChunkedArray<Cell>::kChunkSize % kIdBlock == 0);
  if (!block.cellsMade) {
    if (!cells_.ensure(block.end - 1)) return kNone;
    block.cellsMade = true;
  }
  return block.next++;
}

AddressBook::Id AddressBook::intern(const Hashed& address) {
  if (address.book_ != this) return intern(address.bytes_);
  const std::string_view bytes = address.bytes_;
  if (bytes.size() > UINT32_MAX) return kNone;
  const auto h = static_cast<uint32_t>(address.hash_);
  Shard& shard = shardOf(address.hash_);
  std::lock_guard lock(shard.mu);
  if (const Slot* s = shard.find(*this, bytes, h)) return s->idPlusOne - 1;
  // Every step that can be refused comes before the first that changes anything.
  const bool room = shard.makeRoom(budget_, bytes.size());
  const Id id = room ? takeId() : kNone;
  if (id == kNone) {
    shard.abandon(budget_);
    return kNone;
  }
  Cell& cell = cells_[id];
  cell.size = static_cast<uint32_t>(bytes.size());
  if (bytes.size() <= kInline) {
    if (!bytes.empty()) std::memcpy(cell.bytes, bytes.data(), bytes.size());
  } else {
    const char* heap = shard.store(bytes);
    std::memcpy(cell.bytes, &heap, sizeof heap);
  }
  shard.add(h, id);
  return id;
}

AddressBook::Id AddressBook::findCalling(const Hashed& address,
                                         void (*onCandidate)(const void*, Id),
                                         const void* context) const {
  if (address.book_ != this) return findCalling(hashed(address.bytes_), onCandidate, context);
  const auto h = static_cast<uint32_t>(address.hash_);
  Shard& shard = shardOf(address.hash_);
  std::lock_guard lock(shard.mu);
  const Slot* s = shard.find(*this, address.bytes_, h, onCandidate, context);
  return s == nullptr ? kNone : s->idPlusOne - 1;
}

void AddressBook::prefetchSlot(const Hashed& address) const {
  if (address.book_ != this) return;
  const Shard& shard = shardOf(address.hash_);
  // Read without the lock: a table replaced meanwhile only makes this fetch useless, and a
  // prefetch never faults, not even on memory already given back.
  const Bucket* table = shard.seenTable.load(std::memory_order_relaxed);
  if (table == nullptr) return;
  const size_t bucket =
      static_cast<uint32_t>(address.hash_) & shard.seenMask.load(std::memory_order_relaxed);
  __builtin_prefetch(
      reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(table) + bucket * sizeof(Bucket)));
}

}  // namespace vedur
