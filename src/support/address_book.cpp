#include "support/address_book.hpp"

#include <cstring>
#include <stdexcept>

namespace vedur {

namespace {

// Addresses too long for their cell are copied into blocks of this size; much longer ones get a
// block of their own, so a stray megabyte address wastes nothing beyond itself.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kOwnBlockAbove = kBlockSize / 8;
}  // namespace

// Aligned so that threads working in neighbouring shards never share a cache line.
struct alignas(128) AddressBook::Shard {
  const char* store(std::string_view bytes) {
    if (bytes.size() > kOwnBlockAbove) {
      blocks.push_back(std::make_unique<char[]>(bytes.size()));
      std::memcpy(blocks.back().get(), bytes.data(), bytes.size());
      return blocks.back().get();
    }
    if (bytes.size() > room) {
      blocks.push_back(std::make_unique<char[]>(kBlockSize));
      cursor = blocks.back().get();
      room = kBlockSize;
    }
    char* at = cursor;
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    cursor += bytes.size();
    room -= bytes.size();
    return at;
  }

  std::mutex mu;
  boost::unordered_flat_set<Slot, SlotHash, SlotEq> slots;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cursor = nullptr;
  size_t room = 0;
};

namespace {
std::atomic<uint64_t> bookSerials{0};
}  // namespace

AddressBook::AddressBook()
    : serial_(bookSerials.fetch_add(1, std::memory_order_relaxed) + 1),
      key_(processHashKey()),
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
  } block;
  if (block.book != serial_ || block.next == block.end) {
    const Id first = next_.fetch_add(kIdBlock, std::memory_order_relaxed);
    if (first > kNone - kIdBlock) throw std::length_error("address book is full");
    block = {serial_, first, first + kIdBlock};
  }
  return block.next++;
}

AddressBook::Id AddressBook::intern(std::string_view address) {
  if (address.size() > UINT32_MAX) throw std::length_error("address too long");
  const uint64_t h = hash(address);
  Shard& shard = shardOf(h);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.slots.find(Probe{address, static_cast<uint32_t>(h)});
      it != shard.slots.end()) {
    return it->id;
  }
  const Id id = takeId();
  cells_.ensure(id);
  Cell& cell = cells_[id];
  cell.size = static_cast<uint32_t>(address.size());
  if (address.size() <= kInline) {
    if (!address.empty()) std::memcpy(cell.bytes, address.data(), address.size());
  } else {
    const char* heap = shard.store(address);
    std::memcpy(cell.bytes, &heap, sizeof heap);
  }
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
