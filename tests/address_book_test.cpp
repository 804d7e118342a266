// The address book: each byte string gets one id for good, its bytes read back exactly at every
// length, and a new address that finds no room is refused whole.

#include "support/address_book.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vedur {
namespace {

TEST(AddressBookTest, EachAddressHasOneIdAndReadsBackExactly) {
  MemoryBudget budget;
  AddressBook book(budget);
  // Empty, inline, just past inline, a shared block's worth, and one long enough for its own.
  const std::vector<std::string> addresses = {
      "",
      "a",
      std::string(28, 'i'),
      std::string(29, 'j'),
      std::string("nul\0inside", 10),
      std::string(8000, 'k'),
      std::string(9000, 'l'),
      std::string(200000, 'm'),
  };
  std::set<AddressBook::Id> ids;
  for (const std::string& a : addresses) {
    EXPECT_EQ(book.find(a), AddressBook::kNone);
    const AddressBook::Id id = book.intern(a);
    ASSERT_NE(id, AddressBook::kNone);
    ids.insert(id);
    EXPECT_EQ(book.intern(a), id);
    EXPECT_EQ(book.find(a), id);
  }
  EXPECT_EQ(ids.size(), addresses.size());
  for (const std::string& a : addresses) EXPECT_EQ(book.view(book.find(a)), a);
  // Bytes compare exactly: a prefix, or the same bytes in another case, is another address.
  EXPECT_EQ(book.find("A"), AddressBook::kNone);
  EXPECT_EQ(book.find(std::string(27, 'i')), AddressBook::kNone);
}

TEST(AddressBookTest, LongAddressesAreCountedAndRefusedWhole) {
  MemoryBudget budget(16 << 20);
  AddressBook book(budget);
  ASSERT_NE(book.intern("first"), AddressBook::kNone);
  const size_t before = budget.used();
  const std::string big(300000, 'b');
  ASSERT_NE(book.intern(big), AddressBook::kNone);
  EXPECT_GE(budget.used(), before + big.size());

  // Too big for what is left: refused, nothing kept, nothing counted.
  const size_t used = budget.used();
  const std::string huge(budget.limit() - used + 1, 'h');
  EXPECT_EQ(book.intern(huge), AddressBook::kNone);
  EXPECT_EQ(book.find(huge), AddressBook::kNone);
  EXPECT_EQ(budget.used(), used);
  EXPECT_NE(book.intern("small-still-fits"), AddressBook::kNone);
}

// Far past the first table's size, through every growth: each address keeps its id and is found
// wherever its probe ends, and one never added is found nowhere, even where the lookup has to
// run on through full lines of the table.
TEST(AddressBookTest, EveryAddressStaysFoundThroughGrowth) {
  MemoryBudget budget;
  AddressBook book(budget);
  constexpr int kCount = 200000;
  std::vector<AddressBook::Id> ids(kCount);
  for (int i = 0; i < kCount; ++i) ids[i] = book.intern("grow-" + std::to_string(i));
  for (int i = 0; i < kCount; ++i) {
    const std::string a = "grow-" + std::to_string(i);
    std::vector<AddressBook::Id> candidates;
    const auto offered = [&](AddressBook::Id id) { candidates.push_back(id); };
    ASSERT_EQ(book.find(book.hashed(a), offered), ids[i]) << a;
    // The id found was offered before its bytes were compared.
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.back(), ids[i]);
    EXPECT_EQ(book.intern(a), ids[i]);
    EXPECT_EQ(book.find("never-" + std::to_string(i)), AddressBook::kNone);
  }
  EXPECT_EQ(std::set<AddressBook::Id>(ids.begin(), ids.end()).size(), size_t{kCount});
}

// Threads interning overlapping addresses at once: one id per address, never one id for two.
TEST(AddressBookTest, ConcurrentInternsAgree) {
  MemoryBudget budget;
  AddressBook book(budget);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<AddressBook::Id>> got(kThreads, std::vector<AddressBook::Id>(kEach));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread interns the same addresses, each starting at another place.
      for (int i = 0; i < kEach; ++i) {
        const int k = (i + t * kEach / kThreads) % kEach;
        const std::string address = "addr-" + std::to_string(k) + std::string(k % 40, '.');
        const AddressBook::Hashed a = book.hashed(address);
        // Fetching ahead reads the table without its lock while other threads grow it.
        book.prefetchSlot(a);
        got[t][k] = book.intern(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<AddressBook::Id> distinct;
  for (int k = 0; k < kEach; ++k) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][k], got[0][k]) << k;
    distinct.insert(got[0][k]);
    EXPECT_EQ(book.view(got[0][k]), "addr-" + std::to_string(k) + std::string(k % 40, '.'));
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kEach));
}

// Threads adding the same new address at once, in lockstep: each address is interned by every
// thread, and all of them meet after missing it without the lock and before any adds it, so every
// one of them races to add it and all but one must find it added by another. Addresses of every
// storage kind, and enough of them that the shards' tables grow meanwhile: in a small book, where
// every addition takes its shard's lock, and in a large one, where additions that fit a cell race
// for a slot without it.
TEST(AddressBookTest, InternsOfOneNewAddressInLockstepAgreeOnOneId) {
  constexpr int kThreads = 4;
  for (const int known : {0, 150000}) {
    SCOPED_TRACE("known before " + std::to_string(known));
    std::vector<std::string> addresses = {"",
                                          "a",
                                          std::string(28, 'i'),
                                          std::string(29, 'h'),
                                          std::string(255, 'x'),
                                          std::string(4000, 'o')};
    for (int i = 0; i < (known == 0 ? 1500 : 20000); ++i) {
      addresses.push_back("step-" + std::to_string(i));
    }
    MemoryBudget budget;
    AddressBook book(budget);
    for (int i = 0; i < known; ++i)
      ASSERT_NE(book.intern("known-" + std::to_string(i)), AddressBook::kNone);
    std::barrier meet(kThreads);
    book.setNewAddressHookForTesting(
        [](void* barrier) { static_cast<std::barrier<>*>(barrier)->arrive_and_wait(); }, &meet);
    std::vector<std::vector<AddressBook::Id>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const std::string& a : addresses) got[t].push_back(book.intern(a));
      });
    }
    for (auto& th : threads) th.join();
    book.setNewAddressHookForTesting(nullptr, nullptr);
    std::set<AddressBook::Id> distinct;
    for (size_t k = 0; k < addresses.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_NE(got[0][k], AddressBook::kNone);
      for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][k], got[0][k]);
      EXPECT_EQ(book.view(got[0][k]), addresses[k]);
      EXPECT_EQ(book.find(addresses[k]), got[0][k]);
      distinct.insert(got[0][k]);
    }
    EXPECT_EQ(distinct.size(), addresses.size());
    for (int i = 0; i < known; i += 997) {
      EXPECT_EQ(book.view(book.find("known-" + std::to_string(i))), "known-" + std::to_string(i));
    }
    size_t held = 0;
    for (size_t n : book.shardSizes()) held += n;
    EXPECT_EQ(held, known + addresses.size());
  }
}

// Lookups take no lock, so they may be reading a table just as a thread adding addresses replaces
// it: every address known before must still be found, with its id, and (under the address
// sanitizer) no lookup may read a table after it was freed.
TEST(AddressBookTest, LookupsFindKnownAddressesWhileTablesAreReplaced) {
  MemoryBudget budget;
  AddressBook book(budget);
  constexpr int kKnown = 512;
  std::vector<AddressBook::Id> ids(kKnown);
  for (int i = 0; i < kKnown; ++i) ids[i] = book.intern("known-" + std::to_string(i));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; !done.load(std::memory_order_relaxed); ++round) {
        const int i = (round * 7 + t) % kKnown;
        const std::string a = "known-" + std::to_string(i);
        ASSERT_EQ(book.find(a), ids[i]) << a;
        ASSERT_EQ(book.intern(a), ids[i]) << a;
      }
    });
  }
  // Each shard's table doubles several times over.
  for (int i = 0; i < 300000; ++i)
    ASSERT_NE(book.intern("new-" + std::to_string(i)), AddressBook::kNone);
  done = true;
  for (auto& th : readers) th.join();
}

}  // namespace
}  // namespace vedur
