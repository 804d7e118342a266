#include "token/token.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace vedur::token {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

// A token with the book and the budget it is built on, as the node's state holds them.
struct Owned {
  explicit Owned(uint64_t initialSupply)
      : token(NewToken("DevizI", "TX", 18, initialSupply, book, budget)) {}
  MemoryBudget budget;
  AddressBook book{budget};
  std::unique_ptr<Token> token;
};

// Mints to `address` as named in the token's own book.
Result mint(Token& t, std::string_view address, uint64_t amount) {
  // Even an unacceptable address goes through intern first; the length tests rely on getting back
  // an id that Mint refuses.
  return t.Mint(t.book().intern(address), amount);
}

TEST(TokenTest, FreshLedgerIsEmpty) {
  Owned owned(0);
  Token* t = owned.token.get();
  EXPECT_EQ(t->Name, "DevizI");
  EXPECT_EQ(t->Symbol, "TX");
  EXPECT_EQ(t->Decimals, 18);
  EXPECT_EQ(t->TotalSupply(), 0u);
  EXPECT_TRUE(t->Events().empty());
}

TEST(TokenTest, AddressLengthBounds) {
  EXPECT_FALSE(validateAddress(""));
  EXPECT_TRUE(validateAddress("a"));
  EXPECT_TRUE(validateAddress(std::string(255, 'x')));
  EXPECT_FALSE(validateAddress(std::string(256, 'x')));

  Owned owned(0);
  Token* t = owned.token.get();
  EXPECT_TRUE(mint(*t, std::string(255, 'x'), 1).ok());
  EXPECT_EQ(mint(*t, std::string(256, 'x'), 1).message(), kErrInvalidAddress);
  EXPECT_EQ(mint(*t, "", 1).message(), kErrInvalidAddress);
  // The address is checked before the amount.
  EXPECT_EQ(mint(*t, "", 0).message(), kErrInvalidAddress);
  EXPECT_EQ(mint(*t, "a", 0).message(), kErrZeroAmount);
  // Ids that name no address: none, and one the book has not handed out yet.
  EXPECT_EQ(t->Mint(AddressBook::kNone, 1).message(), kErrInvalidAddress);
  EXPECT_EQ(t->Mint(AddressBook::kNone, 0).message(), kErrInvalidAddress);
  EXPECT_EQ(t->Mint(t->book().idsTaken(), 1).message(), kErrInvalidAddress);
  EXPECT_EQ(t->TotalSupply(), 1u);
  EXPECT_EQ(t->Events().size(), 1u);
}

// Each case: an initial supply, an initial mint that sets up the holder's balance, then the mint
// under test and the message it must produce ("" for success).
struct OverflowCase {
  // Becomes the suffix of the generated test's name, so it must be unique and made only of
  // characters GoogleTest allows there.
  const char* name;
  uint64_t initialSupply;
  uint64_t holderBalance;
  uint64_t amount;
  std::string_view expected;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const OverflowCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case runs as one Mint() and as one mint of a Minting hold, which must check alike.
class MintOverflowTest : public testing::TestWithParam<std::tuple<OverflowCase, bool>> {};

TEST_P(MintOverflowTest, RefusesWithoutChangingAnything) {
  const auto& [c, held] = GetParam();
  Owned owned(c.initialSupply);
  Token* t = owned.token.get();
  ASSERT_TRUE(mint(*t, "holder", c.holderBalance).ok());
  const uint64_t supplyBefore = t->TotalSupply();
  const size_t eventsBefore = t->Events().size();

  const AddressBook::Id holder = t->book().intern("holder");
  Result r = held ? Token::Minting(*t).Mint(holder, c.amount) : t->Mint(holder, c.amount);
  EXPECT_EQ(r.message(), c.expected);
  if (c.expected.empty()) {
    EXPECT_EQ(t->BalanceOf("holder"), c.holderBalance + c.amount);
    EXPECT_EQ(t->TotalSupply(), supplyBefore + c.amount);
    EXPECT_EQ(t->Events().size(), eventsBefore + 1);
  } else {
    EXPECT_EQ(t->BalanceOf("holder"), c.holderBalance);
    EXPECT_EQ(t->TotalSupply(), supplyBefore);
    EXPECT_EQ(t->Events().size(), eventsBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MintOverflowTest,
    testing::Combine(
        testing::Values(OverflowCase{"FitsExactlyAtMax", 0, kMax - 5, 5, ""},
                        OverflowCase{"BalanceCheckComesFirst", 0, kMax - 5, 6, kErrBalanceOverflow},
                        OverflowCase{"MaxOntoMax", 0, kMax, kMax, kErrBalanceOverflow},
                        // The balance has room but the supply (raised by an unowned initial supply)
                        // does not.
                        OverflowCase{"SupplyOnly", 10, kMax - 20, 11, kErrSupplyOverflow},
                        OverflowCase{"SupplyExactlyFull", 10, kMax - 20, 10, ""}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Held" : "");
    });

// A hold mints in the order of its calls, checks ids and amounts as Mint() does, and lets the
// readers in between its batches and at its end.
TEST(TokenTest, AMintingHoldMintsInOrderAndChecksEachMint) {
  Owned owned(0);
  Token* t = owned.token.get();
  const AddressBook::Id a = t->book().intern("a"), b = t->book().intern("b");
  {
    Token::Minting minting(*t);
    EXPECT_TRUE(minting.Mint(a, 3).ok());
    EXPECT_EQ(minting.Mint(a, 0).message(), kErrZeroAmount);
    EXPECT_EQ(minting.Mint(AddressBook::kNone, 1).message(), kErrInvalidAddress);
    EXPECT_EQ(minting.Mint(t->book().intern(""), 1).message(), kErrInvalidAddress);
    EXPECT_EQ(minting.Mint(t->book().idsTaken(), 1).message(), kErrInvalidAddress);
    minting.yield();
    EXPECT_TRUE(minting.Mint(b, 4).ok());
    EXPECT_TRUE(minting.Mint(a, 5).ok());
  }
  std::vector<Event> expected = {{"Mint", "", "a", 3}, {"Mint", "", "b", 4}, {"Mint", "", "a", 5}};
  EXPECT_EQ(t->Events(), expected);
  EXPECT_EQ(t->BalanceOf("a"), 8u);
  EXPECT_EQ(t->TotalSupply(), 12u);
}

TEST(TokenTest, EachMintAppendsOneEventInOrder) {
  Owned owned(0);
  Token* t = owned.token.get();
  ASSERT_TRUE(mint(*t, "a", 3).ok());
  ASSERT_FALSE(mint(*t, "a", 0).ok());
  ASSERT_TRUE(mint(*t, "b", 4).ok());
  ASSERT_TRUE(mint(*t, "a", 5).ok());
  std::vector<Event> expected = {{"Mint", "", "a", 3}, {"Mint", "", "b", 4}, {"Mint", "", "a", 5}};
  EXPECT_EQ(t->Events(), expected);
  EXPECT_EQ(t->BalanceOf("a"), 8u);
  EXPECT_EQ(t->BalanceOf("absent"), 0u);
  EXPECT_EQ(t->TotalSupply(), 12u);
}

TEST(TokenTest, EmitEventAppends) {
  Owned owned(0);
  Token* t = owned.token.get();
  t->emitEvent(Event{"Mint", "", "x", 1});
  ASSERT_EQ(t->Events().size(), 1u);
  EXPECT_EQ(t->Events()[0].To, "x");
}

TEST(TokenTest, ConcurrentMintsAreAllCounted) {
  Owned owned(0);
  Token* t = owned.token.get();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 1000; ++j) ASSERT_TRUE(mint(*t, i % 2 ? "odd" : "even", 1).ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->TotalSupply(), 4000u);
  EXPECT_EQ(t->BalanceOf("odd"), 2000u);
  EXPECT_EQ(t->Events().size(), 4000u);
}

}  // namespace
}  // namespace vedur::token
