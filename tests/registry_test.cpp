#include "consensus/pos/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ledgers.hpp"
#include "support/address_book.hpp"
#include "support/striped_mutex.hpp"

namespace vedur::pos {
namespace {

class RegistryTest : public testing::Test {
 protected:
  uint64_t total(std::string_view v) { return registry.validator(v).value().TotalStake; }
  bool active(std::string_view v) { return registry.validator(v).value().Active; }

  Ledgers ledgers;
  Registry& registry = ledgers.registry;
};

TEST_F(RegistryTest, StakeChecksComeBeforeAnyChange) {
  for (const char* type : {"validator", "delegator", "pool", ""}) {
    EXPECT_EQ(registry.StakeTokens("a", "t", 0, type).message(), kErrStakeNotPositive) << type;
  }
  EXPECT_EQ(registry.StakeTokens("a", "", 999, "validator").message(), kErrBelowMinimum);
  EXPECT_EQ(registry.stakeCount(), 0u);
  EXPECT_EQ(registry.validatorCount(), 0u);

  ASSERT_TRUE(registry.StakeTokens("a", "", 1000, "validator").ok());
  Validator v = registry.validator("a").value();
  EXPECT_EQ(v.Address, "a");
  EXPECT_EQ(v.TotalStake, 1000u);
  EXPECT_TRUE(v.Delegators.empty());
  EXPECT_EQ(v.Commission, 0.1);
  EXPECT_TRUE(v.Active);
  EXPECT_EQ(v.LastActive, 0);
  EXPECT_EQ(registry.stake("a").value(), (Stake{"a", 1000, "validator", ""}));
}

TEST_F(RegistryTest, ExpectingAStakerChangesNothing) {
  ASSERT_TRUE(registry.StakeTokens("known", "", 1000, "validator").ok());
  for (const char* address : {"known", "new", ""}) registry.expectStaker(address);
  EXPECT_EQ(ledgers.book.find("new"), AddressBook::kNone);
  EXPECT_EQ(registry.stakeCount(), 1u);
  ASSERT_TRUE(registry.StakeTokens("new", "", 1000, "validator").ok());
  EXPECT_EQ(registry.validatorCount(), 2u);
}

TEST_F(RegistryTest, TypeTextsAreExactBytes) {
  // A capitalised type is not a validator stake: it is a delegation and needs a target.
  EXPECT_EQ(registry.StakeTokens("a", "nobody", 5, "Validator").message(), kErrValidatorNotFound);
  EXPECT_EQ(registry.validatorCount(), 0u);
}

// A delegation to an address with no validator record fails, and keeps its stake record all the
// same, whether the target is an address never seen, or one the node knows: staked under it,
// paid by the token, or the empty address, which every registry knows from the start.
TEST(RegistryTargetTest, ATargetThatIsNoValidatorKeepsTheNewStakeRecord) {
  struct Case {
    const char* name;
    std::string target;
    std::string prepare;  // "stake": the target has a stake of its own; "mint": it was paid
  };
  for (const Case& c : {Case{"NeverSeen", "ghost", ""}, Case{"StakedButNoValidator", "k", "stake"},
                        Case{"PaidByTheToken", "k", "mint"}, Case{"TheEmptyAddress", "", ""}}) {
    SCOPED_TRACE(c.name);
    Ledgers ledgers;
    Registry& registry = ledgers.registry;
    if (c.prepare == "stake") {
      ASSERT_EQ(registry.StakeTokens(c.target, "ghost", 7, "delegator").message(),
                kErrValidatorNotFound);
    }
    if (c.prepare == "mint") {
      ASSERT_TRUE(ledgers.mint(c.target, 5).ok());
    }
    EXPECT_EQ(registry.StakeTokens("d", c.target, 50, "delegator").message(),
              kErrValidatorNotFound);
    const std::optional<Stake> kept = registry.stake("d");
    EXPECT_EQ(kept, (std::optional<Stake>(Stake{"d", 50, "delegator", c.target})));
    EXPECT_FALSE(registry.validator(c.target));
    if (!kept) continue;
    // And that stake can be withdrawn: it names no validator, so only the stake changes.
    EXPECT_TRUE(registry.UnstakeTokens("d", 20).ok());
    EXPECT_EQ(registry.stake("d").value().Amount, 30u);
    EXPECT_TRUE(registry.UnstakeTokens("d", 30).ok());
    EXPECT_FALSE(registry.stake("d").has_value());
  }
}

// A delegation and its withdrawal take the staker's stripe and the validator's; here they are
// different stripes, in both orders. Single-threaded, so only the checks of which stripes are
// held, and of the order they are taken in, can fail it: a section that takes one stripe too few
// or the two the wrong way round throws.
TEST(RegistryStripesTest, DelegationsAcrossStripesInBothOrders) {
  for (const bool stakerAbove : {true, false}) {
    SCOPED_TRACE(stakerAbove ? "StakerAboveValidator" : "StakerBelowValidator");
    Ledgers ledgers;
    Registry& registry = ledgers.registry;
    // Ids come 64 to a stripe, in the order addresses are first seen.
    const AddressBook::Id low = ledgers.book.intern("low");
    for (int i = 0; i < 64; ++i) ledgers.book.intern("filler-" + std::to_string(i));
    const AddressBook::Id high = ledgers.book.intern("high");
    ASSERT_LT(StripedMutex::stripeOf(low), StripedMutex::stripeOf(high));
    const std::string validator = stakerAbove ? "low" : "high";
    const std::string staker = stakerAbove ? "high" : "low";

    ASSERT_TRUE(registry.StakeTokens(validator, "", 1000, "validator").ok());
    ASSERT_TRUE(registry.StakeTokens(staker, validator, 500, "delegator").ok());
    EXPECT_EQ(registry.validator(validator).value().TotalStake, 1500u);
    ASSERT_TRUE(registry.UnstakeTokens(staker, 200).ok());
    EXPECT_EQ(registry.validator(validator).value().TotalStake, 1300u);
    EXPECT_EQ(registry.stake(staker).value().Amount, 300u);
  }
}

TEST_F(RegistryTest, RepeatedDelegationsReplaceTheStakeButAddCopies) {
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 100, "delegator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 250, "delegator").ok());
  EXPECT_EQ(registry.stake("d").value().Amount, 250u);
  Validator v = registry.validator("v").value();
  EXPECT_EQ(v.TotalStake, 1350u);
  ASSERT_EQ(v.Delegators.size(), 2u);
  EXPECT_EQ(v.Delegators[0], (Stake{"d", 100, "delegator", "v"}));
  EXPECT_EQ(v.Delegators[1], (Stake{"d", 250, "delegator", "v"}));

  // The copies are values: a later unstake changes the stake record and the total only.
  ASSERT_TRUE(registry.UnstakeTokens("d", 50).ok());
  EXPECT_EQ(registry.validator("v").value().Delegators[1].Amount, 250u);
  EXPECT_EQ(total("v"), 1300u);
}

TEST_F(RegistryTest, RestakingAsValidatorReplacesTheRecord) {
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 500, "delegator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  ASSERT_TRUE(registry.StakeTokens("v", "", 2000, "validator").ok());
  Validator v = registry.validator("v").value();
  EXPECT_EQ(v.TotalStake, 2000u);
  EXPECT_TRUE(v.Delegators.empty());
  EXPECT_TRUE(v.Active);
}

TEST_F(RegistryTest, UnstakeAmounts) {
  EXPECT_EQ(registry.UnstakeTokens("nobody", 0).message(), kErrInsufficientStake);
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  EXPECT_EQ(registry.UnstakeTokens("v", 1001).message(), kErrInsufficientStake);
  EXPECT_EQ(total("v"), 1000u);
  EXPECT_TRUE(registry.UnstakeTokens("v", 0).ok());
  EXPECT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  EXPECT_FALSE(registry.stake("v").has_value());
  EXPECT_EQ(total("v"), 0u);
  EXPECT_FALSE(active("v"));
}

TEST_F(RegistryTest, DelegationBranchNeverClearsActive) {
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 500, "delegator").ok());
  EXPECT_EQ(total("v"), 1500u);
  ASSERT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  EXPECT_EQ(total("v"), 500u);
  EXPECT_TRUE(active("v"));
  ASSERT_TRUE(registry.UnstakeTokens("d", 500).ok());
  EXPECT_EQ(total("v"), 0u);
  EXPECT_TRUE(active("v"));
}

TEST_F(RegistryTest, OtherTypeTextUnstakesFromOwnValidator) {
  ASSERT_TRUE(registry.StakeTokens("x", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("y", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("x", "y", 400, "pool").ok());
  EXPECT_EQ(total("y"), 1400u);
  ASSERT_TRUE(registry.UnstakeTokens("x", 400).ok());
  EXPECT_EQ(total("x"), 600u);
  EXPECT_EQ(total("y"), 1400u);
}

TEST_F(RegistryTest, ValidatorDelegatingLosesItsOwnStakeRecord) {
  ASSERT_TRUE(registry.StakeTokens("x", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("y", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("x", "y", 500, "delegator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("x", 500).ok());
  EXPECT_EQ(total("y"), 1000u);
  EXPECT_FALSE(registry.stake("x").has_value());
  EXPECT_EQ(total("x"), 1000u);
  EXPECT_EQ(registry.UnstakeTokens("x", 1).message(), kErrInsufficientStake);
}

TEST_F(RegistryTest, DelegationThatWouldOverflowTheTotalChangesNothing) {
  ASSERT_TRUE(registry.StakeTokens("v", "", UINT64_MAX - 10, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 10, "delegator").ok());
  EXPECT_EQ(total("v"), UINT64_MAX);
  ASSERT_TRUE(registry.StakeTokens("e", "", 5, "delegator").message() == kErrValidatorNotFound);

  EXPECT_EQ(registry.StakeTokens("d", "v", 1, "delegator").message(), kErrTotalStakeOverflow);
  EXPECT_EQ(total("v"), UINT64_MAX);
  EXPECT_EQ(registry.validator("v").value().Delegators.size(), 1u);
  EXPECT_EQ(registry.stake("d").value().Amount, 10u);
}

TEST_F(RegistryTest, WithdrawalsLargerThanTheTotalStopAtZero) {
  // Delegation branch: the validator re-staked and so reset its total below the delegation.
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 5000, "delegator").ok());
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("d", 5000).ok());
  EXPECT_EQ(total("v"), 0u);
  EXPECT_TRUE(active("v"));

  // Own branch: a delegation under another type text withdrawn from the delegator's own total.
  ASSERT_TRUE(registry.StakeTokens("x", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("x", "v", 4000, "pool").ok());
  ASSERT_TRUE(registry.UnstakeTokens("x", 4000).ok());
  EXPECT_EQ(total("x"), 0u);
  EXPECT_FALSE(active("x"));
}

TEST_F(RegistryTest, OtherTypeWithoutOwnValidatorOnlyReducesTheStake) {
  ASSERT_TRUE(registry.StakeTokens("y", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("p", "y", 300, "pool").ok());
  ASSERT_TRUE(registry.UnstakeTokens("p", 100).ok());
  EXPECT_EQ(registry.stake("p").value().Amount, 200u);
  EXPECT_EQ(total("y"), 1300u);
  EXPECT_FALSE(registry.validator("p").has_value());
}

TEST_F(RegistryTest, EmptyAddressesAreOrdinaryKeys) {
  ASSERT_TRUE(registry.StakeTokens("", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "", 10, "delegator").ok());
  EXPECT_EQ(total(""), 1010u);
}

// Stakes of different addresses run side by side, each under its address's part of the lock; a
// delegation or an unstake also takes its validator's. Four threads, each staking addresses of
// its own (and so, mostly, its own part of the lock), delegate to and unstake from one another's
// validators in both lock orders while a fifth distributes and claims. Nothing may be lost: each
// total is its validator's stake plus what was delegated to it less what was unstaked from it,
// each delegation left exactly its copy, and every minted unit is claimed once or still recorded.
TEST(RegistryThreadsTest, DelegationsAcrossThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kValidators = 4;
  constexpr int kDelegators = 8;
  constexpr int kSteps = 3000;
  constexpr uint64_t kOwnStake = 1'000'000;
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  auto validatorName = [](int t, int i) {
    return "v" + std::to_string(t) + "." + std::to_string(i);
  };
  using Copy = std::tuple<std::string, std::string, uint64_t>;  // validator, delegator, amount
  struct Log {
    std::vector<Copy> copies;
    std::map<std::string, uint64_t> unstaked;  // by validator
  };
  std::vector<Log> logs(kThreads);
  std::latch made(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValidators; ++i) {
        EXPECT_TRUE(registry.StakeTokens(validatorName(t, i), "", kOwnStake, "validator").ok());
      }
      made.arrive_and_wait();
      std::mt19937 rng(t + 1);
      struct Current {
        std::string target;
        uint64_t amount = 0;
      };
      std::vector<Current> mine(kDelegators);
      for (int step = 0; step < kSteps; ++step) {
        const int k = static_cast<int>(rng() % kDelegators);
        const std::string d = "d" + std::to_string(t) + "." + std::to_string(k);
        if (mine[k].amount == 0 || rng() % 3 != 0) {
          const int other = (t + 1 + static_cast<int>(rng() % (kThreads - 1))) % kThreads;
          const std::string v = validatorName(other, static_cast<int>(rng() % kValidators));
          const uint64_t amount = 1 + rng() % 1000;
          EXPECT_TRUE(registry.StakeTokens(d, v, amount, "delegator").ok());
          logs[t].copies.emplace_back(v, d, amount);
          mine[k] = {v, amount};
        } else {
          const uint64_t amount = 1 + rng() % mine[k].amount;
          EXPECT_TRUE(registry.UnstakeTokens(d, amount).ok());
          logs[t].unstaked[mine[k].target] += amount;
          mine[k].amount -= amount;
        }
      }
    });
  }
  uint64_t claimed = 0;
  threads.emplace_back([&] {
    made.arrive_and_wait();
    for (int epoch = 1; epoch <= 3; ++epoch) {
      (void)registry.DistributeRewards(epoch, *ledgers.token);
      for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValidators; ++i) {
          if (auto claim = registry.ClaimRewards(validatorName(t, i))) {
            for (const Reward& r : claim->rewards) claimed += r.Amount;
          }
        }
      }
    }
  });
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValidators; ++i) {
      const std::string v = validatorName(t, i);
      uint64_t expected = kOwnStake;
      std::vector<Copy> made;
      for (const Log& log : logs) {
        for (const Copy& c : log.copies) {
          if (std::get<0>(c) != v) continue;
          expected += std::get<2>(c);
          made.push_back(c);
        }
        if (auto u = log.unstaked.find(v); u != log.unstaked.end()) expected -= u->second;
      }
      const Validator got = registry.validator(v).value();
      EXPECT_EQ(got.TotalStake, expected) << v;
      std::vector<Copy> kept;
      for (const Stake& s : got.Delegators) kept.emplace_back(s.Target, s.Address, s.Amount);
      std::sort(made.begin(), made.end());
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(kept, made) << v;
    }
  }
  uint64_t unclaimed = 0;
  for (const Reward& r : registry.rewards()) unclaimed += r.Amount;
  EXPECT_GT(claimed, 0u);
  EXPECT_EQ(claimed + unclaimed, ledgers.token->TotalSupply());
}

// A delegation names an address that no one has staked yet, while another thread makes that
// address a validator: the delegation looks its target up before any lock and must look again if
// a validator was made meanwhile. Whichever comes first, the two agree: a delegation told it
// succeeded left its copy and its amount in the validator's total, one told "validator not found"
// left neither. Which side wins each race is the scheduler's.
TEST(RegistryThreadsTest, DelegationRacingItsValidatorsFirstStakeAgrees) {
  constexpr int kRaces = 300;
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  std::vector<bool> delegated(kRaces);
  std::atomic<int> started{-1};
  std::thread maker([&] {
    for (int i = 0; i < kRaces; ++i) {
      while (started.load() < i) {
      }
      EXPECT_TRUE(registry.StakeTokens("late" + std::to_string(i), "", 1000, "validator").ok());
    }
  });
  for (int i = 0; i < kRaces; ++i) {
    const std::string v = "late" + std::to_string(i);
    started.store(i);
    delegated[i] = registry.StakeTokens("early" + std::to_string(i), v, 7, "delegator").ok();
  }
  maker.join();
  for (int i = 0; i < kRaces; ++i) {
    const Validator v = registry.validator("late" + std::to_string(i)).value();
    if (delegated[i]) {
      EXPECT_EQ(v.TotalStake, 1007u) << i;
      ASSERT_EQ(v.Delegators.size(), 1u) << i;
      EXPECT_EQ(v.Delegators[0].Address, "early" + std::to_string(i));
    } else {
      EXPECT_EQ(v.TotalStake, 1000u) << i;
      EXPECT_TRUE(v.Delegators.empty()) << i;
    }
  }
}

// Threads that take turns in a fixed order: each waits for its turn, acts, and hands on, so
// every action of one turn returned before the next turn's began.
class Turns {
 public:
  explicit Turns(int threads) : threads_(threads) {}
  // Runs `act(turn)` for every turn of thread `t` among `turns`, in turn order.
  template <typename Act>
  void take(int t, int turns, const Act& act) {
    for (int turn = t; turn < turns; turn += threads_) {
      while (next_.load(std::memory_order_acquire) != turn) {
      }
      act(turn);
      next_.store(turn + 1, std::memory_order_release);
    }
  }

 private:
  const int threads_;
  std::atomic<int> next_{0};
};

std::vector<std::string> payees(const std::vector<Reward>& rewards) {
  std::vector<std::string> out;
  for (const Reward& r : rewards) out.push_back(r.Address);
  return out;
}

// Validators are paid in the order they first staked, also when the stakes came from different
// threads (so from different stripes of the lock and different blocks of slots): each thread
// stakes a run of new validators in its turn, runs of lengths that end inside, at and past the
// end of a block. A validator staking again keeps its place.
TEST(RegistryOrderTest, ValidatorsArePaidInTheOrderTheyFirstStaked) {
  constexpr int kThreads = 3;
  // Enough that every validator's share of the epoch's mint is a whole unit or more.
  constexpr uint64_t kStake = 1'000'000'000;
  const std::vector<int> runs = {1, 3, 64, 65, 2, 130, 7, 63, 1, 1, 200, 5, 64, 9, 1};
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  std::vector<std::vector<std::string>> made(runs.size());
  Turns turns(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      turns.take(t, static_cast<int>(runs.size()), [&](int turn) {
        for (int i = 0; i < runs[turn]; ++i) {
          made[turn].push_back("v" + std::to_string(turn) + "." + std::to_string(i));
          EXPECT_TRUE(registry.StakeTokens(made[turn].back(), "", kStake, "validator").ok());
        }
        // Again, as validator: a new record in the same place, not a place at the end.
        if (turn > 0) {
          EXPECT_TRUE(registry.StakeTokens(made[turn - 1][0], "", kStake, "validator").ok());
        }
      });
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> order;
  for (const auto& run : made) order.insert(order.end(), run.begin(), run.end());
  EXPECT_EQ(payees(registry.DistributeRewards(1, *ledgers.token)), order);
  EXPECT_EQ(registry.validatorCount(), order.size());
}

// A validator's delegation copies keep the order they were made in, in its record and in its
// payments, when the delegators stake from different threads and stripes.
TEST(RegistryOrderTest, DelegationsKeepTheirOrderAcrossThreads) {
  constexpr int kThreads = 2;
  constexpr int kTurns = 40;
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  ASSERT_TRUE(registry.StakeTokens("V", "", 1'000'000, "validator").ok());
  std::vector<std::string> made;
  Turns turns(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      turns.take(t, kTurns, [&](int turn) {
        // Runs of 1 to 70: a thread's delegators move on to a new stripe now and then.
        for (int i = 0; i < 1 + turn * 37 % 70; ++i) {
          made.push_back("d" + std::to_string(turn) + "." + std::to_string(i));
          EXPECT_TRUE(registry.StakeTokens(made.back(), "V", 1'000'000, "delegator").ok());
        }
      });
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> kept;
  const Validator v = registry.validator("V").value();
  for (const Stake& d : v.Delegators) kept.push_back(d.Address);
  EXPECT_EQ(kept, made);
  std::vector<std::string> paid = {"V"};
  paid.insert(paid.end(), made.begin(), made.end());
  EXPECT_EQ(payees(registry.DistributeRewards(1, *ledgers.token)), paid);
}

// Slots are handed out in blocks, and a distribution finds most blocks partly filled: it pays
// the validators and delegators made, each once, and nothing for the slots left over; stakes
// after it fill the blocks on, and the next distribution pays those too, in order.
TEST(RegistryOrderTest, PartlyFilledBlocksPayOnlyWhatWasMade) {
  struct Case {
    std::vector<int> validators;  // by thread, one after another
    int delegationsEach;          // to the first validator, by as many new delegators per thread
  };
  const std::vector<Case> cases = {
      {{1}, 0}, {{63, 1}, 1}, {{64, 64}, 0}, {{65, 3, 0}, 2}, {{130, 1, 66}, 65}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    Ledgers ledgers;
    Registry& registry = ledgers.registry;
    std::vector<std::string> order;  // validators, in the order made
    auto stakeIn = [&](size_t t, int count, const std::string& round) {
      std::thread([&] {
        for (int i = 0; i < count; ++i) {
          order.push_back(round + "v" + std::to_string(t) + "." + std::to_string(i));
          EXPECT_TRUE(registry.StakeTokens(order.back(), "", 1'000'000'000, "validator").ok());
        }
        for (int i = 0; i < cases[c].delegationsEach && !order.empty(); ++i) {
          const std::string d = round + "d" + std::to_string(t) + "." + std::to_string(i);
          EXPECT_TRUE(registry.StakeTokens(d, order.front(), 1'000'000'000, "delegator").ok());
        }
      }).join();
    };
    size_t delegations = 0;
    for (const std::string round : {"a", "b"}) {
      for (size_t t = 0; t < cases[c].validators.size(); ++t) {
        stakeIn(t, cases[c].validators[t] + (round == "b"), round);
        if (!order.empty()) delegations += cases[c].delegationsEach;
      }
      std::vector<std::string> paid;
      for (const std::string& a :
           payees(registry.DistributeRewards(round == "a" ? 1 : 2, *ledgers.token))) {
        if (a.find('v') != std::string::npos) paid.push_back(a);
      }
      EXPECT_EQ(paid, order) << round;
      EXPECT_EQ(registry.validatorCount(), order.size()) << round;
      const Registry::Figures f = registry.figures();
      EXPECT_EQ(f.validators, order.size()) << round;
      EXPECT_EQ(f.delegationCopies, delegations) << round;
      EXPECT_EQ(f.lastPayments, order.size() + delegations) << round;
    }
  }
}

}  // namespace
}  // namespace vedur::pos
