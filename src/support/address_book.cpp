#include "support/address_book.hpp"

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

  bool growTableIfFull(MemoryBudget& budget) {
    if (slots.size() < slots.max_load()) return true;
    // The old table lives until the new one is filled, so both are counted meanwhile.
    const size_t estimate = 2 * tableBytes + 1024;
    if (!budget.tryTake(estimate)) return false;
    try {
      slots.reserve(2 * slots.size() + 16);
    } catch (const std::bad_alloc&) {
      budget.give(estimate);
      return false;
    }
    // Swaps the estimate for what the table now is; giving back first, so it cannot be refused.
    const size_t now = slots.bucket_count() * (sizeof(Slot) + 2);
    budget.give(estimate + tableBytes);
    (void)budget.take(now);
    tableBytes = now;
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
  boost::unordered_flat_set<Slot, SlotHash, SlotEq> slots;
  size_t tableBytes = 0;  // what `slots` is counted as in the budget
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cursor = nullptr;
  size_t room = 0;
  std::unique_ptr<char[]> pendingOwn;
  size_t pendingBytes = 0;
};

namespace {
std::atomic<uint64_t> bookSerials{0};
}  // namespace

AddressBook::AddressBook(size_t budgetBytes)
    : serial_(bookSerials.fetch_add(1, std::memory_order_relaxed) + 1),
      key_(processHashKey()),
      budget_(budgetBytes),
      shards_(std::make_unique<Shard[]>(size_t{1} << kShardBits)) {
  // A slot is compared through the book's entries; an array of shards can only be default-made,
  // so each table is given its comparer here.
  for (size_t i = 0; i < (size_t{1} << kShardBits); ++i) {
    shards_[i].slots = decltype(Shard::slots)(0, SlotHash{}, SlotEq{this});
  }
}

AddressBook::~AddressBook() = default;

AddressBook::Shard& AddressBook::shardOf(uint64_t h) const {
  return shards_[h >> (64 - kShardBits)];
}

std::vector<size_t> AddressBook::shardSizes() const {
  std::vector<size_t> sizes(size_t{1} << kShardBits);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::lock_guard lock(shards_[i].mu);
    sizes[i] = shards_[i].slots.size();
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

AddressBook::Id AddressBook::intern(std::string_view address) {
  if (address.size() > UINT32_MAX) return kNone;
  const uint64_t h = hash(address);
  Shard& shard = shardOf(h);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.slots.find(Probe{address, static_cast<uint32_t>(h)});
      it != shard.slots.end()) {
    return it->id;
  }
  // Every step that can be refused comes before the first that changes anything.
  const bool room = shard.makeRoom(budget_, address.size());
  const Id id = room ? takeId() : kNone;
  if (id == kNone) {
    shard.abandon(budget_);
    return kNone;
  }
  Cell& cell = cells_[id];
  cell.size = static_cast<uint32_t>(address.size());
  if (address.size() <= kInline) {
    if (!address.empty()) std::memcpy(cell.bytes, address.data(), address.size());
  } else {
    const char* heap = shard.store(address);
    std::memcpy(cell.bytes, &heap, sizeof heap);
  }
  // The table has room, so the insert does not allocate.
  shard.slots.insert(Slot{id, static_cast<uint32_t>(h)});
  return id;
}

AddressBook::Id AddressBook::find(std::string_view address) const {
  const uint64_t h = hash(address);
  Shard& shard = shardOf(h);
  std::lock_guard lock(shard.mu);
  auto it = shard.slots.find(Probe{address, static_cast<uint32_t>(h)});
  return it == shard.slots.end() ? kNone : it->id;
}

}  // namespace vedur
