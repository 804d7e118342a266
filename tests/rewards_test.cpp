#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "claims.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "token/token.hpp"

namespace vedur::pos {
namespace {

struct StakeOp {
  std::string address;
  std::string target;
  uint64_t amount;
  std::string type;
};

struct DistributionCase {
  const char* name;
  std::vector<StakeOp> stakes;
  std::vector<Reward> expected;  // in order
  uint64_t supply;
};
void PrintTo(const DistributionCase& c, std::ostream* os) {
  *os << c.name;
}

class DistributionTest : public testing::TestWithParam<DistributionCase> {};

TEST_P(DistributionTest, PaysAndRecords) {
  const auto& c = GetParam();
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  auto& token = ledgers.token;
  for (const auto& s : c.stakes) {
    ASSERT_TRUE(registry.StakeTokens(s.address, s.target, s.amount, s.type).ok());
  }
  std::vector<Reward> made = registry.DistributeRewards(1, *token);
  EXPECT_EQ(made, c.expected);
  EXPECT_EQ(registry.rewards(), c.expected);
  EXPECT_EQ(token->TotalSupply(), c.supply);
  EXPECT_EQ(token->Events().size(), c.expected.size());
  for (const auto& r : c.expected) EXPECT_GE(token->BalanceOf(r.Address), r.Amount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributionTest,
    testing::Values(
        DistributionCase{"EmptyRegistry", {}, {}, 0},
        DistributionCase{"NewTokensTruncateToZero", {{"a", "", 1000, "validator"}}, {}, 0},
        // 12000 * 0.05 / 365 is 1.64: truncated to 1, whose 0.9 pays nothing; rounded to 2, the
        // validator would be paid 1.
        DistributionCase{"NewTokensTruncateNotRound", {{"a", "", 12000, "validator"}}, {}, 0},
        DistributionCase{"RewardTruncatesToZero", {{"a", "", 7300, "validator"}}, {}, 0},
        DistributionCase{"ValidatorAndDelegator",
                         {{"A", "", 1000000, "validator"}, {"D", "A", 500000, "delegator"}},
                         {{"A", 184, 1}, {"D", 6, 1}},
                         190},
        DistributionCase{"ZeroDelegatorRewardLeavesNoRecord",
                         {{"v1", "", 10000, "validator"},
                          {"d1", "v1", 7300, "delegator"},
                          {"v2", "", 20000, "validator"}},
                         {{"v1", 2, 1}, {"v2", 2, 1}},
                         4},
        // 0.9 * ((8905 * 2) / 16029) is exactly 1.0 in doubles; 0.9 * (8905 * (2 / 16029))
        // would be just below it. The grouping decides the payment.
        DistributionCase{"GroupingOfTheShare",
                         {{"p", "", 8905, "validator"}, {"q", "", 7124, "validator"}},
                         {{"p", 1, 1}},
                         1},
        // A validator whose mint is refused (its address is empty) takes its delegators'
        // payments down with it, though theirs would have been positive.
        DistributionCase{"RefusedValidatorSkipsItsDelegators",
                         {{"", "", 1000000, "validator"}, {"d", "", 500000, "delegator"}},
                         {},
                         0},
        DistributionCase{"BothValidatorAndDelegator",
                         {{"A", "", 1000000, "validator"},
                          {"B", "", 1000000, "validator"},
                          {"A", "B", 500000, "delegator"}},
                         {{"A", 123, 1}, {"B", 184, 1}, {"A", 6, 1}},
                         313}),
    [](const auto& info) { return info.param.name; });

TEST(DistributionEdgeTest, NothingStakedPaysNothing) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  auto& token = ledgers.token;
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  EXPECT_TRUE(registry.DistributeRewards(1, *token).empty());
  EXPECT_EQ(token->TotalSupply(), 0u);
  EXPECT_TRUE(registry.rewards().empty());
}

TEST(DistributionEdgeTest, TotalsBeyond64BitsAreSummedExactly) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  auto& token = ledgers.token;
  // A 64-bit sum of these wraps to 998, which would pay nothing at all.
  ASSERT_TRUE(registry.StakeTokens("a", "", UINT64_MAX, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("b", "", UINT64_MAX, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("c", "", 1000, "validator").ok());
  std::vector<Reward> made = registry.DistributeRewards(1, *token);
  ASSERT_EQ(made.size(), 2u);
  // Each big validator holds half the stake: 0.9 * half of (2^65 * 0.05 / 365).
  const double expected = 0.9 * (36893488147419103230.0 * 0.05 / 365.0) / 2;
  EXPECT_NEAR(static_cast<double>(made[0].Amount), expected, expected * 1e-9);
  EXPECT_EQ(made[0].Amount, made[1].Amount);
}

// The distribution happens whole at the moment of its copy: a delegation made right after the
// copy, while the payments are still to be made, is neither paid nor counted, however the
// validator's delegation copies are linked by then.
TEST(DistributionEdgeTest, ADelegationAfterTheCopyIsNotPaidByIt) {
  auto stakeBefore = [](Registry& registry) {
    ASSERT_TRUE(registry.StakeTokens("V", "", 1000000, "validator").ok());
    ASSERT_TRUE(registry.StakeTokens("D", "V", 500000, "delegator").ok());
  };
  Ledgers copied, ledgers;
  stakeBefore(copied.registry);
  const std::vector<Reward> expected = copied.registry.DistributeRewards(1, *copied.token);
  ASSERT_EQ(expected, (std::vector<Reward>{{"V", 184, 1}, {"D", 6, 1}}));

  Registry& registry = ledgers.registry;
  stakeBefore(registry);
  registry.setDistributionHookForTesting([&](Registry::DistributionStep step) {
    if (step != Registry::DistributionStep::kCopied) return;
    ASSERT_TRUE(registry.StakeTokens("Late", "V", 5000000, "delegator").ok());
    ASSERT_TRUE(registry.StakeTokens("D", "V", 5000000, "delegator").ok());
  });
  EXPECT_EQ(std::vector<Reward>(registry.DistributeRewards(1, *ledgers.token)), expected);
  EXPECT_EQ(registry.rewards(), expected);
  EXPECT_EQ(ledgers.token->TotalSupply(), copied.token->TotalSupply());
  EXPECT_EQ(registry.validator("V").value().TotalStake, 11500000u);
}

// The room for a distribution's payments, and the ids it pays by, belong to the token the
// registry was built with; any other token is refused before anything is paid or recorded.
TEST(DistributionEdgeTest, AnotherTokenIsRefusedWhole) {
  Ledgers ledgers, other;
  Registry& registry = ledgers.registry;
  ASSERT_TRUE(registry.StakeTokens("A", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("D", "A", 500000, "delegator").ok());
  MemoryBudget bareBudget;
  AddressBook bareBook(bareBudget);
  auto bare = token::NewToken("DevizI", "TX", 18, 0, bareBook, bareBudget);
  // Nor is a registry built on a token that names addresses in another book.
  EXPECT_THROW(Registry(*bare, ledgers.book, ledgers.budget), std::invalid_argument);
  for (token::Token* stranger : {other.token.get(), bare.get()}) {
    EXPECT_THROW((void)registry.DistributeRewards(1, *stranger), std::invalid_argument);
    EXPECT_EQ(stranger->TotalSupply(), 0u);
  }
  EXPECT_EQ(ledgers.token->TotalSupply(), 0u);
  EXPECT_TRUE(registry.rewards().empty());
  // Nothing was left half-done: the registry's own token is still paid in full.
  EXPECT_EQ(registry.DistributeRewards(1, *ledgers.token).size(), 2u);
  EXPECT_EQ(ledgers.token->TotalSupply(), 190u);
}

// While a distribution writes its records, only a claim for an address it may pay (a validator,
// or a staker with a delegation copy) waits for them; any other claim is answered at once, as
// it would be with no distribution running.
TEST(DistributionEdgeTest, OnlyClaimsTheRunningDistributionMayPayWait) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  ASSERT_TRUE(registry.StakeTokens("V", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("D", "V", 500000, "delegator").ok());
  // Known to the registry, with stake records, but no validator record names them.
  EXPECT_EQ(registry.StakeTokens("Stray", "V-to-be", 500000, "delegator").message(),
            kErrValidatorNotFound);
  EXPECT_EQ(registry.StakeTokens("Known", "D", 500000, "delegator").message(),
            kErrValidatorNotFound);
  ASSERT_TRUE(registry.stake("Stray") && registry.stake("Known"));
  ASSERT_TRUE(ledgers.mint("Minted", 5).ok());

  struct Row {
    const char* address;
    bool waits;
  };
  const Row rows[] = {{"V", true},      {"D", true},       {"Stray", false},
                      {"Known", false}, {"Minted", false}, {"Unknown", false}};
  bool reached = false;
  registry.setDistributionHookForTesting([&](Registry::DistributionStep step) {
    if (step != Registry::DistributionStep::kCopied) return;
    reached = true;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.address);
      std::optional<ClaimResult> claim = registry.ClaimRewards(row.address);
      EXPECT_EQ(!claim, row.waits);
      if (claim) {
        EXPECT_EQ(claim->status.message(), kErrNoRewards);
      }
    }
  });
  const std::vector<Reward> paid = registry.DistributeRewards(1, *ledgers.token);
  ASSERT_TRUE(reached);
  EXPECT_EQ(paid, (std::vector<Reward>{{"V", 184, 1}, {"D", 6, 1}}));
  // The claims that waited find their records once they are published.
  EXPECT_EQ(claimWhenPublished(registry, "V").rewards, (std::vector<Reward>{{"V", 184, 1}}));
  EXPECT_EQ(claimWhenPublished(registry, "D").rewards, (std::vector<Reward>{{"D", 6, 1}}));
}

TEST(ClaimTest, TakesOneAddressAndKeepsTheOthersInOrder) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  auto& token = ledgers.token;
  EXPECT_EQ(claimWhenPublished(registry, "A").status.message(), kErrNoRewards);
  ASSERT_TRUE(registry.StakeTokens("A", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("B", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("A", "B", 500000, "delegator").ok());
  ASSERT_TRUE(registry.StakeTokens("C", "B", 500000, "delegator").ok());
  ASSERT_EQ(registry.DistributeRewards(1, *token).size(), 4u);

  ClaimResult a = claimWhenPublished(registry, "A");
  ASSERT_TRUE(a.status.ok());
  EXPECT_EQ(a.rewards, (std::vector<Reward>{{"A", 123, 1}, {"A", 6, 1}}));
  EXPECT_EQ(registry.rewards(), (std::vector<Reward>{{"B", 246, 1}, {"C", 6, 1}}));
  EXPECT_EQ(claimWhenPublished(registry, "A").status.message(), kErrNoRewards);
  EXPECT_EQ(registry.rewards().size(), 2u);
  // Claims remove records only; balances are untouched.
  EXPECT_EQ(token->BalanceOf("A"), 129u);
}

TEST(ClaimTest, SimultaneousClaimsDeliverOnce) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  auto& token = ledgers.token;
  ASSERT_TRUE(registry.StakeTokens("A", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("D", "A", 500000, "delegator").ok());
  ASSERT_EQ(registry.DistributeRewards(1, *token).size(), 2u);

  std::atomic<int> winners{0}, records{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ClaimResult r = claimWhenPublished(registry, "A");
      if (r.status.ok()) {
        ++winners;
        records += static_cast<int>(r.rewards.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(records.load(), 1);
  EXPECT_EQ(registry.rewards(), (std::vector<Reward>{{"D", 6, 1}}));
}

// Distributions past the room the ledger keeps for epochs at first, while another thread claims:
// each record keeps the epoch it was paid in, and every record is delivered exactly once.
TEST(ClaimTest, ManyDistributionsKeepTheirEpochsWhileClaimsGoOn) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  ASSERT_TRUE(registry.StakeTokens("A", "", 1000000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("D", "A", 500000, "delegator").ok());
  constexpr int64_t kEpochs = 12;
  std::atomic<bool> done{false};
  std::vector<Reward> claimed;
  std::thread claimer([&] {
    while (!done.load()) {
      if (std::optional<ClaimResult> r = registry.ClaimRewards("D"); r && r->status.ok()) {
        claimed.insert(claimed.end(), r->rewards.begin(), r->rewards.end());
      }
    }
  });
  for (int64_t epoch = 1; epoch <= kEpochs; ++epoch) {
    ASSERT_EQ(registry.DistributeRewards(epoch, *ledgers.token).size(), 2u);
  }
  done = true;
  claimer.join();
  ClaimResult rest = claimWhenPublished(registry, "D");
  if (rest.status.ok()) claimed.insert(claimed.end(), rest.rewards.begin(), rest.rewards.end());

  ASSERT_EQ(claimed.size(), static_cast<size_t>(kEpochs));
  std::vector<Reward> owedToA;
  for (int64_t epoch = 1; epoch <= kEpochs; ++epoch) {
    EXPECT_EQ(claimed[epoch - 1], (Reward{"D", claimed[0].Amount, epoch}));
    owedToA.push_back(Reward{"A", registry.rewards()[epoch - 1].Amount, epoch});
  }
  EXPECT_EQ(registry.rewards(), owedToA);
}

// A claim is held, read outside the lock and then settled or dropped, while a later distribution
// pays the same address and links its records on after the held ones: the reader sees exactly
// the held records, the ledger lists them only once they are dropped, settling removes exactly
// them, and a claim dropped unsettled removes none.
// Under the thread sanitizer this also shows that reading a held chain needs no lock.
TEST(ClaimTest, AHeldClaimIsReadWhileALaterDistributionPaysTheAddress) {
  for (bool settle : {true, false}) {
    SCOPED_TRACE(settle ? "settled" : "dropped");
    Ledgers ledgers;
    Registry& registry = ledgers.registry;
    ASSERT_TRUE(registry.StakeTokens("A", "", 1000000, "validator").ok());
    ASSERT_TRUE(registry.StakeTokens("A", "A", 500000, "delegator").ok());
    // Validators enough that the second distribution runs while the claim is read.
    for (int i = 0; i < 20000; ++i)
      ASSERT_TRUE(registry.StakeTokens("v" + std::to_string(i), "", 1000000, "validator").ok());
    (void)registry.DistributeRewards(1, *ledgers.token);
    const std::vector<Reward> first = registry.rewards();
    std::vector<std::pair<uint64_t, int64_t>> ofA;
    for (const Reward& r : first)
      if (r.Address == "A") ofA.emplace_back(r.Amount, r.Epoch);
    ASSERT_EQ(ofA.size(), 2u);

    std::optional<PendingClaim> held = registry.HoldRewards("A");
    ASSERT_TRUE(held && !held->empty());
    // Claims come one after another: a second finds the records already on their way.
    std::optional<PendingClaim> again = registry.HoldRewards("A");
    EXPECT_TRUE(again && again->empty()) << "held twice";
    std::optional<ClaimResult> during = registry.ClaimRewards("A");
    ASSERT_TRUE(during) << "a claim behind a held one waits";
    EXPECT_EQ(during->status.message(), kErrNoRewards) << "claimed while held";
    // On their way to a client, the held records are out of the ledger's view, and only they.
    std::vector<Reward> others;
    for (const Reward& r : first)
      if (r.Address != "A") others.push_back(r);
    EXPECT_EQ(registry.rewards(), others) << "held records are still listed";

    // The flag orders nothing, so that the sanitizer sees the reads beside the writes.
    std::atomic<bool> paid{false};
    std::thread second([&] {
      (void)registry.DistributeRewards(2, *ledgers.token);
      paid.store(true, std::memory_order_relaxed);
    });
    int reads = 0;
    do {
      std::vector<std::pair<uint64_t, int64_t>> seen;
      PendingClaim::Cursor records = held->records();
      uint64_t amount = 0;
      int64_t epoch = 0;
      while (records.next(amount, epoch)) seen.emplace_back(amount, epoch);
      EXPECT_EQ(seen, ofA);
      ++reads;
    } while (!paid.load(std::memory_order_relaxed) || reads < 2);
    second.join();

    if (settle) {
      held->settle();
    } else {
      held.reset();
    }
    std::vector<Reward> owed;
    for (const Reward& r : registry.rewards())
      if (r.Address == "A") owed.push_back(r);
    ASSERT_EQ(owed.size(), settle ? 2u : 4u);
    EXPECT_EQ(owed.front().Epoch, settle ? 2 : 1);
    ClaimResult rest = claimWhenPublished(registry, "A");
    EXPECT_EQ(rest.rewards, owed);
    EXPECT_EQ(claimWhenPublished(registry, "A").status.message(), kErrNoRewards);
  }
}

// A claim let go while a distribution pays its address, before that writes a record: the
// distribution links on after the held records all the same, the ledger lists none of its
// records before it publishes, and afterwards a settled claim leaves exactly the address's new
// records, a dropped one all of them, oldest first.
TEST(ClaimTest, AClaimLetGoWhileADistributionPaysTheAddress) {
  for (bool settle : {true, false}) {
    SCOPED_TRACE(settle ? "settled" : "dropped");
    Ledgers ledgers;
    Registry& registry = ledgers.registry;
    ASSERT_TRUE(registry.StakeTokens("A", "", 1000000, "validator").ok());
    ASSERT_TRUE(registry.StakeTokens("A", "A", 500000, "delegator").ok());
    ASSERT_TRUE(registry.StakeTokens("B", "", 1000000, "validator").ok());
    const std::vector<Reward> first = registry.DistributeRewards(1, *ledgers.token);
    std::optional<PendingClaim> held = registry.HoldRewards("A");
    ASSERT_TRUE(held && !held->empty());

    std::vector<Reward> unpublished;
    registry.setDistributionHookForTesting([&](Registry::DistributionStep step) {
      if (step == Registry::DistributionStep::kPaid) {
        unpublished = registry.rewards();
      } else if (settle) {
        held->settle();
      } else {
        held.reset();
      }
    });
    const std::vector<Reward> second = registry.DistributeRewards(2, *ledgers.token);

    std::vector<Reward> kept, owed;
    for (const Reward& r : first)
      if (!settle || r.Address != "A") kept.push_back(r);
    EXPECT_EQ(unpublished, kept);
    kept.insert(kept.end(), second.begin(), second.end());
    EXPECT_EQ(registry.rewards(), kept);
    for (const Reward& r : kept)
      if (r.Address == "A") owed.push_back(r);
    ASSERT_EQ(owed.size(), settle ? 2u : 4u);
    EXPECT_EQ(claimWhenPublished(registry, "A").rewards, owed);
    EXPECT_EQ(claimWhenPublished(registry, "A").status.message(), kErrNoRewards);
  }
}

}  // namespace
}  // namespace vedur::pos
