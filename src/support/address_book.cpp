#include "support/address_book.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "support/atomic_field.hpp"

namespace vedur {

namespace {

// Addresses too long for their cell are copied into blocks of this size; much longer ones get a
// block of their own, so a stray megabyte address wastes nothing beyond itself.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kOwnBlockAbove = kBlockSize / 8;

// Lookups read a shard's table without its lock, so that threads finding addresses write no line
// that another thread's lookups write too. A table the shard has replaced is freed only once no
// lookup is reading it: each thread names the table it is reading in a record of its own, on its
// own line, and the thread that replaced the table waits until no record names it.
struct alignas(64) Reader {
  std::atomic<const void*> table{nullptr};
  std::atomic<const void*> inserting{nullptr};  // a table this thread adds an address to
  std::atomic<bool> taken{false};
  Reader* next = nullptr;
};
// Every record ever made. Records are never freed: a thread that ends hands its record on to the
// next thread that needs one, so there are never more than threads alive at once.
std::atomic<Reader*> readers{nullptr};

// The calling thread's record; null when none could be made, and the caller then takes the lock.
Reader* myReader() {
  thread_local struct Owned {
    Reader* record = nullptr;
    ~Owned() {
      if (record != nullptr) {
        record->table.store(nullptr, std::memory_order_release);
        record->inserting.store(nullptr, std::memory_order_release);
        record->taken.store(false, std::memory_order_release);
      }
    }
  } owned;
  if (owned.record != nullptr) return owned.record;
  for (Reader* r = readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool free = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return owned.record = r;
    }
  }
  auto* fresh = new (std::nothrow) Reader;
  if (fresh == nullptr) return nullptr;
  fresh->taken.store(true, std::memory_order_relaxed);
  Reader* head = readers.load(std::memory_order_relaxed);
  do {
    fresh->next = head;
  } while (!readers.compare_exchange_weak(head, fresh, std::memory_order_release,
                                          std::memory_order_relaxed));
  return owned.record = fresh;
}

// Returns once no lookup reads `table`, which is no longer published: a lookup names its table
// before it checks that the table is still the published one, and this scan comes after the
// new one was published, so a lookup that the scan does not see reads the new table.
void waitUntilNoRecordNames(std::atomic<const void*> Reader::*field, const void* table) {
  for (;;) {
    bool named = false;
    for (Reader* r = readers.load(std::memory_order_acquire); r != nullptr && !named; r = r->next) {
      named = (r->*field).load(std::memory_order_seq_cst) == table;
    }
    if (!named) return;
    std::this_thread::yield();
  }
}
void waitForReadersOf(const void* table) {
  waitUntilNoRecordNames(&Reader::table, table);
}
// The same for threads adding an address to `table` without the lock, once it is sealed: they
// name it in a field of their own, so that lookups, which go on reading the table until it is
// replaced, are not waited for.
void waitForInsertersOf(const void* table) {
  waitUntilNoRecordNames(&Reader::inserting, table);
}

// Room that threads adding addresses without the lock take from a shard at once: the lines of
// the shard's own state are then written once a block, not once an address.
constexpr int64_t kCreditBlock = 16;
// Tables with fewer slots take every address under the lock, each counted exactly: a small book
// then grows as it always did, and the credit threads hold unused stays a small part of a large
// table's room.
constexpr size_t kWithoutLockFrom = 2048;
}  // namespace

// Aligned so that threads working in neighbouring shards never share a cache line.
struct alignas(128) AddressBook::Shard {
  // Makes room for an address longer than its cell and for one more slot. A refusal leaves
  // every address as it was; room already made for the next one (a block, a larger table) may
  // stay. The bytes come first: an address too long for the budget then costs nothing at all.
  bool makeRoom(MemoryBudget& budget, size_t bytes) {
    return (bytes <= kInline || roomForBytes(budget, bytes)) && roomForOne(budget);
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

  // The id of `bytes` in `buckets`, or kNone. A lookup stops at the first empty slot: nothing is
  // ever removed, so an address is never kept past one. The table may be the published one, read
  // while an address is being added: a slot is written whole, after its cell, so a lookup sees
  // either nothing there yet or the finished address.
  static Id find(const Bucket* buckets, size_t bucketMask, const AddressBook& book,
                 std::string_view bytes, uint32_t h, void (*onCandidate)(const void*, Id) = nullptr,
                 const void* context = nullptr) {
    if (buckets == nullptr) return kNone;
    for (size_t b = h & bucketMask;; b = (b + 1) & bucketMask) {
      for (const Slot& slot : buckets[b].slots) {
        const Slot s = load(slot);
        if (s.idPlusOne == 0) return kNone;
        if (s.hash != h) continue;
        if (onCandidate != nullptr) onCandidate(context, s.idPlusOne - 1);
        if (book.view(s.idPlusOne - 1) == bytes) return s.idPlusOne - 1;
      }
    }
  }
  Id find(const AddressBook& book, std::string_view bytes, uint32_t h) const {
    return find(table.get(), mask, book, bytes, h);
  }

  static Slot load(const Slot& slot) { return loadField(slot, std::memory_order_acquire); }

  // The table as lookups without the lock see it: its address, with log2 of its bucket count in
  // the low bits that its alignment leaves free, so one load gives both.
  static constexpr uintptr_t kTagBits = 63;
  static_assert(alignof(Bucket) > kTagBits);
  static uintptr_t tagged(const Bucket* buckets, size_t count) {
    return reinterpret_cast<uintptr_t>(buckets) | static_cast<uintptr_t>(std::countr_zero(count));
  }
  static const Bucket* bucketsOf(uintptr_t t) {
    return reinterpret_cast<const Bucket*>(t & ~kTagBits);
  }
  static size_t maskOf(uintptr_t t) { return (size_t{1} << (t & kTagBits)) - 1; }

  static bool casSlot(Slot& slot, Slot& expected, Slot desired) {
    return std::atomic_ref<Slot>(slot).compare_exchange_strong(
        expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
  }

  // Puts {h, id} in the first empty slot on the way from the bucket `h` names, unless the way
  // meets the same address first, added meanwhile by another thread: returns the id that names
  // the address. Threads may be adding to one table at once, all on the same way, so a slot is
  // taken by compare-and-swap and one that loses it reads what won. The table is never full
  // (see roomForOne), so there is an empty slot.
  static Id place(Bucket* buckets, size_t bucketMask, const AddressBook& book,
                  std::string_view bytes, uint32_t h, Id id) {
    for (size_t b = h & bucketMask;; b = (b + 1) & bucketMask) {
      for (Slot& slot : buckets[b].slots) {
        Slot s = load(slot);
        if (s.idPlusOne == 0 && casSlot(slot, s, Slot{h, id + 1})) return id;
        if (s.hash == h && book.view(s.idPlusOne - 1) == bytes) return s.idPlusOne - 1;
      }
    }
  }

  // Takes room for `n` more addresses in the published table, if it has that much.
  bool takeCredit(int64_t n) {
    int64_t left = credit.load(std::memory_order_relaxed);
    do {
      if (left < n) return false;
    } while (!credit.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return true;
  }

  // The first empty slot on the way from the bucket `h` names, in a table no other thread
  // writes. It is never full (see roomForOne), so there is one.
  static Slot* emptySlot(Bucket* buckets, size_t bucketMask, uint32_t h) {
    for (size_t b = h & bucketMask;; b = (b + 1) & bucketMask) {
      for (Slot& s : buckets[b].slots) {
        if (s.idPlusOne == 0) return &s;
      }
    }
  }

  // Room in the table for one more address, under the lock. Past seven eighths full, a lookup
  // would more often run on into the next line; the table doubles instead, its old copy counted
  // too until the new one is filled. The old one is sealed first: threads adding without the
  // lock finish what they began in it and leave the rest to the lock, so that none adds an
  // address to a table already copied.
  bool roomForOne(MemoryBudget& budget) {
    if (table != nullptr && takeCredit(1)) return true;
    const size_t buckets = table == nullptr ? 2 : 2 * (mask + 1);
    const size_t bytes = buckets * sizeof(Bucket);
    if (!budget.tryTake(bytes)) return false;
    std::unique_ptr<Bucket[]> fresh(new (std::nothrow) Bucket[buckets]());
    if (fresh == nullptr) {
      budget.give(bytes);
      return false;
    }
    sealed.store(true, std::memory_order_seq_cst);
    if (table != nullptr) waitForInsertersOf(table.get());
    size_t entries = 0;
    for (size_t b = 0; table != nullptr && b <= mask; ++b) {
      for (const Slot& s : table[b].slots) {
        if (s.idPlusOne == 0) continue;
        *emptySlot(fresh.get(), buckets - 1, s.hash) = s;
        ++entries;
      }
    }
    std::unique_ptr<Bucket[]> old = std::move(table);
    table = std::move(fresh);
    mask = buckets - 1;
    credit.store(static_cast<int64_t>(buckets * kSlotsPerBucket / 8 * 7 - entries) - 1,
                 std::memory_order_relaxed);
    published.store(tagged(table.get(), buckets), std::memory_order_seq_cst);
    sealed.store(false, std::memory_order_seq_cst);
    if (old != nullptr) waitForReadersOf(old.get());
    old.reset();
    budget.give(tableBytes);
    tableBytes = bytes;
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
  size_t tableBytes = 0;            // what `table` is counted as in the budget
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cursor = nullptr;
  size_t room = 0;
  std::unique_ptr<char[]> pendingOwn;
  size_t pendingBytes = 0;
  // The table for lookups without the lock (see tagged()): written only as the table grows.
  std::atomic<uintptr_t> published{0};
  std::atomic<bool> sealed{false};  // while the table is being copied into a larger one
  // Addresses the published table takes before it is seven eighths full, less what threads
  // adding without the lock hold: on a line of its own, which lookups never read.
  alignas(64) std::atomic<int64_t> credit{0};
};

namespace {
std::atomic<uint64_t> bookSerials{0};
}  // namespace

AddressBook::AddressBook(MemoryBudget& budget)
    : serial_(bookSerials.fetch_add(1, std::memory_order_relaxed) + 1),
      key_(processHashKey()),
      budget_(budget),
      shards_(std::make_unique<Shard[]>(size_t{1} << kShardBits)) {}

AddressBook::~AddressBook() = default;

AddressBook::Shard& AddressBook::shardOf(uint64_t h) const {
  return shards_[h >> (64 - kShardBits)];
}

std::vector<size_t> AddressBook::shardSizes() const {
  std::vector<size_t> sizes(size_t{1} << kShardBits);
  for (size_t i = 0; i < sizes.size(); ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mu);
    for (size_t b = 0; shard.table != nullptr && b <= shard.mask; ++b) {
      for (const Slot& slot : shard.table[b].slots) sizes[i] += Shard::load(slot).idPlusOne != 0;
    }
  }
  return sizes;
}

void AddressBook::prepareThread() {
  (void)myReader();
}

// This thread's block of ids in a book. A book made later at the same address has another
// serial, so a block is never taken from a book that is gone.
AddressBook::ThreadBlock& AddressBook::threadBlock() {
  thread_local ThreadBlock block;
  return block;
}

AddressBook::Id AddressBook::takeId() {
  ThreadBlock& block = threadBlock();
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

void AddressBook::giveBackId(Id id) {
  ThreadBlock& block = threadBlock();
  if (block.book == serial_ && id + 1 == block.next) {
    cells_[id].size = 0;  // reads as no address, as the cell of an id not handed out
    --block.next;
  }
}

AddressBook::Id AddressBook::intern(const Hashed& address) {
  if (address.book_ != this) return intern(address.bytes_);
  const std::string_view bytes = address.bytes_;
  if (bytes.size() > UINT32_MAX) return kNone;
  // Nearly every address a node is asked to intern it has seen before: found without the lock.
  if (const Id known = find(address); known != kNone) return known;
  if (newAddressHook_ != nullptr) newAddressHook_(newAddressContext_);
  const auto h = static_cast<uint32_t>(address.hash_);
  Shard& shard = shardOf(address.hash_);
  if (bytes.size() <= kInline) {
    if (const Id id = internWithoutLock(shard, bytes, h); id != kLocked) return id;
  }
  std::lock_guard lock(shard.mu);
  if (const Id id = shard.find(*this, bytes, h); id != kNone) return id;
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
  // Only an address that fits its cell can be added without the lock meanwhile, and it then
  // took no room in the shard's blocks.
  const Id placed = Shard::place(shard.table.get(), shard.mask, *this, bytes, h, id);
  if (placed != id) giveBackId(id);
  return placed;
}

// Adds an address that fits its cell to a large table without the shard's lock, from room taken
// in blocks, so that threads adding addresses at once write the shard's own lines once a block
// and otherwise only the slot each address lands in. kLocked when the lock is needed: no table
// or a small one, a table being replaced, no room left, no id.
AddressBook::Id AddressBook::internWithoutLock(Shard& shard, std::string_view bytes, uint32_t h) {
  Reader* reader = myReader();
  if (reader == nullptr) return kLocked;
  const uintptr_t t = shard.published.load(std::memory_order_acquire);
  if (t == 0 || (Shard::maskOf(t) + 1) * kSlotsPerBucket < kWithoutLockFrom) return kLocked;
  Bucket* buckets = const_cast<Bucket*>(Shard::bucketsOf(t));
  // Named before the seal is read, as a sealing thread seals before it reads the names: either
  // it waits for this insertion, or this one sees the seal.
  reader->inserting.store(buckets, std::memory_order_seq_cst);
  struct Leave {
    Reader* r;
    ~Leave() { r->inserting.store(nullptr, std::memory_order_release); }
  } leave{reader};
  if (shard.published.load(std::memory_order_seq_cst) != t ||
      shard.sealed.load(std::memory_order_seq_cst)) {
    return kLocked;
  }
  // Room is held per thread and table: room held for a table since replaced is let go.
  thread_local struct Credits {
    uint64_t book = 0;
    struct {
      uintptr_t table;
      int64_t left;
    } shards[size_t{1} << kShardBits];
  } credits{};
  if (credits.book != serial_) credits = Credits{serial_, {}};
  auto& mine = credits.shards[&shard - shards_.get()];
  if (mine.table != t || mine.left == 0) {
    if (!shard.takeCredit(kCreditBlock)) return kLocked;
    mine = {t, kCreditBlock};
  }
  const Id id = takeId();
  if (id == kNone) return kLocked;
  Cell& cell = cells_[id];
  cell.size = static_cast<uint32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(cell.bytes, bytes.data(), bytes.size());
  --mine.left;
  const Id placed = Shard::place(buckets, Shard::maskOf(t), *this, bytes, h, id);
  if (placed != id) giveBackId(id);
  return placed;
}

AddressBook::Id AddressBook::findCalling(const Hashed& address,
                                         void (*onCandidate)(const void*, Id),
                                         const void* context) const {
  if (address.book_ != this) return findCalling(hashed(address.bytes_), onCandidate, context);
  const auto h = static_cast<uint32_t>(address.hash_);
  Shard& shard = shardOf(address.hash_);
  Reader* reader = myReader();
  if (reader == nullptr) {
    std::lock_guard lock(shard.mu);
    return Shard::find(shard.table.get(), shard.mask, *this, address.bytes_, h, onCandidate,
                       context);
  }
  for (;;) {
    const uintptr_t t = shard.published.load(std::memory_order_acquire);
    if (t == 0) return kNone;
    // Named before it is checked again: a table replaced in between is not read (see
    // waitForReadersOf).
    reader->table.store(Shard::bucketsOf(t), std::memory_order_seq_cst);
    if (shard.published.load(std::memory_order_seq_cst) != t) continue;
    const Id id = Shard::find(Shard::bucketsOf(t), Shard::maskOf(t), *this, address.bytes_, h,
                              onCandidate, context);
    reader->table.store(nullptr, std::memory_order_release);
    return id;
  }
}

void AddressBook::prefetchSlot(const Hashed& address) const {
  if (address.book_ != this) return;
  const Shard& shard = shardOf(address.hash_);
  // A table replaced meanwhile only makes this fetch useless, and a prefetch never faults, not
  // even on memory already given back.
  const uintptr_t t = shard.published.load(std::memory_order_relaxed);
  if (t == 0) return;
  const Bucket* table = Shard::bucketsOf(t);
  const size_t bucket = static_cast<uint32_t>(address.hash_) & Shard::maskOf(t);
  __builtin_prefetch(
      reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(table) + bucket * sizeof(Bucket)));
}

}  // namespace vedur
