// The state's memory: a budget that refuses growth whole, room for the distribution reserved as
// stakes come in, texts kept only while a record holds them, and the budget the machine sets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "consensus/pos/registry.hpp"
#include "consensus/pos/reward_task.hpp"
#include "ledgers.hpp"
#include "support/address_book.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "token/token.hpp"

namespace vedur::pos {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kUnlimited = MemoryBudget::kUnlimited;

struct Op {
  bool stake;
  std::string address, target, type;
  uint64_t amount;
};

// Stakes and unstakes over a small set of addresses, with delegations, odd types, unknown and
// long targets, so that every kind of growth is asked for.
std::vector<Op> history(unsigned seed, size_t count) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> addresses;
  for (int i = 0; i < 60; ++i) addresses.push_back("addr-" + std::to_string(i));
  const char* types[] = {"validator", "delegator", "delegator", "pool", "Validator", ""};
  std::vector<Op> ops;
  for (size_t i = 0; i < count; ++i) {
    Op op{pick(4) != 0, addresses[pick(addresses.size())], "", "", 1000 + pick(100000)};
    op.type = types[pick(std::size(types))];
    switch (pick(4)) {
      case 0:
        op.target = addresses[pick(addresses.size())];
        break;
      case 1:
        op.target = "ghost-" + std::to_string(pick(5));
        break;
      case 2:
        op.target = std::string(100 + pick(40000), 't') + std::to_string(i);
        break;
      default:
        break;
    }
    if (pick(10) == 0) op.type = std::string(1 + pick(20000), 'p') + std::to_string(i);
    if (pick(20) == 0) op.address = std::string(29 + pick(3000), 'n') + std::to_string(i);
    if (!op.stake) op.amount = pick(3) == 0 ? 0 : pick(50000);
    ops.push_back(std::move(op));
  }
  return ops;
}

// The budget's edge: what fits exactly is taken, one byte more is not, and a refusal counts
// nothing.
TEST(StateMemoryTest, TheBudgetTakesAnExactFitAndNoMore) {
  struct Case {
    const char* name;
    size_t held, asked;
    bool fits;
  };
  for (const Case& c :
       {Case{"the rest of the limit", 60, 40, true}, Case{"one byte past it", 60, 41, false},
        Case{"the whole limit from empty", 0, 100, true},
        Case{"past the whole limit", 0, 101, false}, Case{"nothing once full", 100, 1, false},
        Case{"zero bytes once full", 100, 0, true}}) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(100);
    ASSERT_TRUE(budget.tryTake(c.held));
    EXPECT_EQ(budget.tryTake(c.asked), c.fits);
    EXPECT_EQ(budget.used(), c.fits ? c.held + c.asked : c.held);
  }
}

// Under any budget, an operation is either refused for room, changing nothing, or does exactly
// what it does with no budget at all; and the distribution then pays everything it owes without
// asking for a byte, so it completes even when no memory can be had.
TEST(StateMemoryTest, RefusalsChangeNothingAndTheDistributionNeedsNoNewMemory) {
  size_t refusedInAll = 0, acceptedInAll = 0;
  for (size_t budget :
       {6 * kMiB, 9 * kMiB, 12 * kMiB, 15 * kMiB, 18 * kMiB, 21 * kMiB, 24 * kMiB, 64 * kMiB}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE("budget " + std::to_string(budget / kMiB) + " MiB, seed " +
                   std::to_string(seed));
      std::vector<Op> ops = history(seed, 1500);
      Ledgers limited(budget), model(kUnlimited);
      std::vector<std::string> seen;
      for (const Op& op : ops) {
        Result got = op.stake
                         ? limited.registry.StakeTokens(op.address, op.target, op.amount, op.type)
                         : limited.registry.UnstakeTokens(op.address, op.amount);
        if (got.isNoRoom()) {
          EXPECT_EQ(got.message(), kErrNoRoom);
          ++refusedInAll;
          continue;
        }
        ++acceptedInAll;
        Result want = op.stake
                          ? model.registry.StakeTokens(op.address, op.target, op.amount, op.type)
                          : model.registry.UnstakeTokens(op.address, op.amount);
        ASSERT_EQ(got.message(), want.message());
        seen.push_back(op.address);
      }
      EXPECT_LE(limited.budget.used(), budget);
      EXPECT_EQ(limited.registry.stakeCount(), model.registry.stakeCount());
      EXPECT_EQ(limited.registry.validatorCount(), model.registry.validatorCount());
      for (const std::string& a : seen) {
        ASSERT_EQ(limited.registry.stake(a), model.registry.stake(a)) << a.substr(0, 20);
        ASSERT_EQ(limited.registry.validator(a), model.registry.validator(a)) << a.substr(0, 20);
      }

      limited.budget.simulateOutOfMemory(true);
      std::vector<Reward> paid = limited.registry.DistributeRewards(1, *limited.token);
      std::vector<Reward> owed = model.registry.DistributeRewards(1, *model.token);
      EXPECT_EQ(paid, owed);
      EXPECT_EQ(limited.token->TotalSupply(), model.token->TotalSupply());
      EXPECT_EQ(limited.registry.rewards(), model.registry.rewards());
    }
  }
  // Both kinds of outcome were met, or the comparison above proved little.
  EXPECT_GT(refusedInAll, 1000u);
  EXPECT_GT(acceptedInAll, 5000u);
}

// Each place where a stake or a mint first needs new memory, met with none to be had: the
// refusal comes before the first write, so nothing a client can see has changed.
TEST(StateMemoryTest, EachFirstAllocationFailsWithoutAHalfWrite) {
  Ledgers l(kUnlimited);
  Registry& r = l.registry;
  ASSERT_EQ(r.StakeTokens("v", "ghost", 500, "delegator").message(), kErrValidatorNotFound);
  l.budget.simulateOutOfMemory(true);

  // A new validator record: its array has no chunk yet.
  Result asValidator = r.StakeTokens("v", "", 1000, "validator");
  EXPECT_TRUE(asValidator.isNoRoom());
  EXPECT_EQ(r.stake("v"), (Stake{"v", 500, "delegator", "ghost"}));
  EXPECT_FALSE(r.validator("v"));
  EXPECT_EQ(r.validatorCount(), 0u);

  // A new address as a validator: no validator record has room yet either.
  EXPECT_TRUE(r.StakeTokens("someone-new", "", 1000, "validator").isNoRoom());
  EXPECT_EQ(r.stakeCount(), 1u);

  l.budget.simulateOutOfMemory(false);
  ASSERT_TRUE(r.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(r.StakeTokens("d", "", 1000, "validator").ok());
  l.budget.simulateOutOfMemory(true);

  // A delegation: its copy has no chunk yet.
  EXPECT_TRUE(r.StakeTokens("d", "v", 300, "delegator").isNoRoom());
  EXPECT_EQ(r.stake("d"), (Stake{"d", 1000, "validator", ""}));
  EXPECT_EQ(r.validator("v")->TotalStake, 1000u);
  EXPECT_TRUE(r.validator("v")->Delegators.empty());

  // A new odd type or a new unknown target: a text to keep.
  EXPECT_TRUE(r.StakeTokens("d", "v", 300, "pool").isNoRoom());
  EXPECT_TRUE(r.StakeTokens("d", "nobody-known", 1000, "validator").isNoRoom());
  EXPECT_EQ(r.stake("d"), (Stake{"d", 1000, "validator", ""}));

  // What needs nothing new goes on: re-stakes, unstakes.
  EXPECT_TRUE(r.StakeTokens("d", "", 2000, "validator").ok());
  EXPECT_TRUE(r.UnstakeTokens("d", 500).ok());
  EXPECT_EQ(r.validator("d")->TotalStake, 1500u);
}

TEST(StateMemoryTest, AMintThatFindsNoMemoryChangesNothing) {
  MemoryBudget budget;
  AddressBook book(budget);
  auto token = token::NewToken("DevizI", "TX", 18, 0, book, budget);
  const AddressBook::Id a = book.intern("a");
  budget.simulateOutOfMemory(true);

  // No room for the balance, then (with the balance's room made) none for the event.
  EXPECT_TRUE(token->Mint(a, 5).isNoRoom());
  budget.simulateOutOfMemory(false);
  ASSERT_TRUE(token->reserveBalance(a));
  budget.simulateOutOfMemory(true);
  EXPECT_TRUE(token->Mint(a, 5).isNoRoom());
  EXPECT_EQ(token->BalanceOf("a"), 0u);
  EXPECT_EQ(token->TotalSupply(), 0u);
  EXPECT_TRUE(token->Events().empty());

  // A mint whose room was reserved needs nothing more.
  budget.simulateOutOfMemory(false);
  ASSERT_TRUE(token->reserveMints(1));
  budget.simulateOutOfMemory(true);
  EXPECT_TRUE(token->Mint(a, 5).ok());
  EXPECT_EQ(token->TotalSupply(), 5u);
  EXPECT_EQ(token->Events().size(), 1u);
}

// Two payments to come, then others' mints with no memory to be had: `mints` of them, or as
// many as the token has room for when `mints` is 0. Returns how many were made.
size_t stakeThenMint(Ledgers& l, size_t mints) {
  EXPECT_TRUE(l.registry.StakeTokens("v", "", 1000000, "validator").ok());
  EXPECT_TRUE(l.registry.StakeTokens("d", "v", 500000, "delegator").ok());
  EXPECT_TRUE(l.mint("other", 1).ok());
  l.budget.simulateOutOfMemory(true);
  size_t made = 1;
  while ((mints == 0 || made < mints) && made < (size_t{1} << 24)) {
    Result r = l.mint("other", 1);
    if (!r.ok()) {
      EXPECT_TRUE(r.isNoRoom());
      break;
    }
    ++made;
  }
  return made;
}

// Ledgers whose token has one event of room left for the distribution's two payments, and no
// memory to make more.
void leaveOneEvent(Ledgers& l) {
  size_t fit = 0;
  {
    Ledgers probe;
    fit = stakeThenMint(probe, 0);
  }
  ASSERT_EQ(stakeThenMint(l, fit - 1), fit - 1);
  ASSERT_EQ(l.token->reservedMints(), 0u);
}

// Others may mint into the token too, and each of their mints uses one of the events that the
// registry reserved for its payments. A distribution that finds its reservation short makes it
// again before it copies the totals; finding no memory for that, it pays nothing rather than
// part, and can be run again.
TEST(StateMemoryTest, AReservationUsedByOtherMintsIsMadeAgainOrNothingIsPaid) {
  Ledgers l;
  leaveOneEvent(l);
  const uint64_t supply = l.token->TotalSupply();

  // One event of room, two payments: the validator's alone would fit.
  EpochRewards refused = l.registry.DistributeRewards(1, *l.token);
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(refused.refused());
  EXPECT_EQ(l.token->BalanceOf("v"), 0u);
  EXPECT_EQ(l.token->TotalSupply(), supply);
  EXPECT_TRUE(l.registry.rewards().empty());

  l.budget.simulateOutOfMemory(false);
  std::vector<Reward> paid = l.registry.DistributeRewards(1, *l.token);
  EXPECT_EQ(paid, (std::vector<Reward>{{"v", 184, 1}, {"d", 6, 1}}));
  EXPECT_EQ(l.token->TotalSupply(), supply + 190);
  // And room is reserved again for the next distribution's payments.
  EXPECT_GE(l.token->reservedMints(), 2u);
}

// The reward task's one distribution, refused for want of memory, is tried again until memory
// returns, rather than lost with every reward; the log says so once.
TEST(StateMemoryTest, TheRewardTaskTriesARefusedDistributionAgain) {
  Ledgers l;
  leaveOneEvent(l);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Logger log(pipeFds[1]);
  std::thread task([&] {
    RunRewardTask(l.registry, *l.token, log, std::chrono::milliseconds(0));
    log.log("the task ended");
  });
  // Its third line says it will try again; until memory returns, nothing is paid.
  std::string seen;
  char chunk[512];
  while (seen.find("trying again") == std::string::npos &&
         seen.find("the task ended") == std::string::npos) {
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    seen.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(seen.find("the task ended"), std::string::npos) << "it gave up: " << seen;
  EXPECT_TRUE(l.registry.rewards().empty());
  l.budget.simulateOutOfMemory(false);
  task.join();
  EXPECT_EQ(l.registry.rewards(), (std::vector<Reward>{{"v", 184, 1}, {"d", 6, 1}}));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(StateMemoryTest, ARefusedAddressSpendsNoId) {
  MemoryBudget budget;
  AddressBook book(budget);
  ASSERT_NE(book.intern("first"), AddressBook::kNone);
  const AddressBook::Id taken = book.idsTaken();
  budget.simulateOutOfMemory(true);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(book.intern(std::string(40, 'x') + std::to_string(i)), AddressBook::kNone);
  }
  EXPECT_EQ(book.idsTaken(), taken);
  budget.simulateOutOfMemory(false);
  const AddressBook::Id next = book.intern("second");
  EXPECT_EQ(next, book.intern("first") + 1);
  EXPECT_EQ(book.view(next), "second");
}

// One address replacing its record again and again holds only what its last record names: the
// texts of earlier records are let go with them, and none of them becomes an address.
TEST(StateMemoryTest, ReplacedRecordsLetGoOfTheirTexts) {
  Ledgers l;
  Registry& r = l.registry;
  AddressBook* book = &l.book;
  const MemoryBudget& budget = l.budget;
  ASSERT_TRUE(r.StakeTokens("A", "", 1000, "validator").ok());
  ASSERT_EQ(r.StakeTokens("A", "ghost", 5, "delegator").message(), kErrValidatorNotFound);
  const size_t before = budget.used();
  const std::string big(32 * 1024, 'x');

  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(r.StakeTokens("A", big + std::to_string(i), 1000, "validator").ok());
  }
  EXPECT_EQ(r.stake("A")->Target, big + "299");
  EXPECT_LE(budget.used(), before + big.size() + 1024);
  EXPECT_EQ(book->find(big + "0"), AddressBook::kNone);

  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(r.StakeTokens("A", "ghost", 5, big + "type" + std::to_string(i)).message(),
              kErrValidatorNotFound);
  }
  EXPECT_EQ(r.stake("A")->Type, big + "type299");
  EXPECT_LE(budget.used(), before + big.size() + 1024);

  // Withdrawn whole, the record lets go of everything it held.
  ASSERT_TRUE(r.UnstakeTokens("A", 5).ok());
  EXPECT_LE(budget.used(), before);

  // A type a delegation copy holds stays for as long as the copy: for good.
  ASSERT_TRUE(r.StakeTokens("B", "A", 7, big + "pool").ok());
  ASSERT_TRUE(r.StakeTokens("B", "A", 7, "delegator").ok());
  EXPECT_EQ(r.validator("A")->Delegators.front().Type, big + "pool");
}

// A target unknown when delegated to is held as text; a validator made under that address later
// is still the one an unstake of the delegation reduces, as if the address had been known.
TEST(StateMemoryTest, ATextTargetFindsAValidatorMadeLater) {
  Ledgers l;
  Registry& r = l.registry;
  ASSERT_EQ(r.StakeTokens("d", "late", 50, "delegator").message(), kErrValidatorNotFound);
  ASSERT_TRUE(r.StakeTokens("late", "", 1000, "validator").ok());
  ASSERT_TRUE(r.UnstakeTokens("d", 20).ok());
  EXPECT_EQ(r.validator("late")->TotalStake, 980u);
  EXPECT_EQ(r.stake("d"), (Stake{"d", 30, "delegator", "late"}));
}

class MachineBudgetTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("vedur-cgroup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  size_t budget(size_t physical, const std::string& procCgroup) {
    return memoryBudgetFor(physical, procCgroup, root_.string());
  }
  std::filesystem::path root_;
};

TEST_F(MachineBudgetTest, TheTightestLimitLessAReserve) {
  const size_t gib = 1024 * kMiB;
  // No limit anywhere: physical memory, less an eighth.
  EXPECT_EQ(budget(24 * gib, "0::/\n"), 21 * gib);
  // cgroup v2: the group's own limit, or a tighter parent's; "max" is no limit.
  write("svc/node/memory.max", "max\n");
  write("svc/memory.max", std::to_string(256 * kMiB) + "\n");
  EXPECT_EQ(budget(24 * gib, "0::/svc/node\n"), 192 * kMiB);
  write("svc/node/memory.max", std::to_string(160 * kMiB) + "\n");
  EXPECT_EQ(budget(24 * gib, "0::/svc/node\n"), 96 * kMiB);
  // A small limit keeps at least half for the state.
  write("svc/node/memory.max", std::to_string(100 * kMiB) + "\n");
  EXPECT_EQ(budget(24 * gib, "0::/svc/node\n"), 50 * kMiB);
  // Hybrid systems mount v2 under "unified"; v1 has a memory hierarchy of its own, whose "no
  // limit" is a huge number.
  write("unified/box/memory.max", std::to_string(512 * kMiB));
  EXPECT_EQ(budget(24 * gib, "0::/box\n"), 448 * kMiB);
  write("memory/ct/memory.limit_in_bytes", std::to_string(gib));
  write("memory/memory.limit_in_bytes", "9223372036854771712");
  EXPECT_EQ(budget(24 * gib, "4:memory:/ct\n0::/\n"), 896 * kMiB);
  EXPECT_EQ(budget(2 * gib, "4:cpu,memory:/ct\n"), 896 * kMiB);
  // Physical memory binds when it is the smaller.
  EXPECT_EQ(budget(512 * kMiB, "4:memory:/ct\n"), 448 * kMiB);
}

}  // namespace
}  // namespace vedur::pos
