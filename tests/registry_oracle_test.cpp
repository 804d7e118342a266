// The registry and the token checked against a plain model of their rules over seeded random
// histories of stakes, unstakes, distributions, claims and mints. The model is the registry in its
// most direct form (ordered maps, one vector for the reward ledger, one for the validator order),
// so that any rewrite of the real one for speed or memory has to keep every reply, every record
// and the order of every payment. A mismatch names the profile, seed and operation to replay.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "claims.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "registry_model.hpp"
#include "support/keyed_hash.hpp"
#include "token/token.hpp"

namespace vedur::pos {
namespace {

using namespace model;  // NOLINT(google-build-using-namespace): the model is this test's own
// This file's show() overloads add to the model's, rather than hide them.
using model::show;

// --- Histories -------------------------------------------------------------------------------

struct Op {
  enum Kind { kStake, kUnstake, kDistribute, kClaim, kMint } kind = kStake;
  std::string address, target, type;
  uint64_t amount = 0;
  int64_t epoch = 0;
};

struct Profile {
  const char* name;
  int ops;
  int shortAddresses;  // pool size besides the odd addresses every pool holds
  int weights[5];      // per Op::Kind
  int edgePercent;     // amounts drawn from the edge values rather than the ordinary range
  uint64_t initialSupply;
};

class Generator {
 public:
  Generator(const Profile& p, uint64_t seed) : p_(p), rng_(seed) {
    // Odd addresses: empty (no token account), 255 bytes (the longest a token account may be),
    // 256 bytes (one too long), and one with a NUL byte inside.
    pool_ = {"", std::string(255, 'v'), std::string(256, 'w'), std::string("n\0l", 3)};
    for (int i = 0; i < p.shortAddresses; ++i) pool_.push_back("a" + std::to_string(i));
  }

  // Every address an operation may name; the state is compared over all of them.
  std::vector<std::string> addresses() const {
    auto all = pool_;
    all.push_back(kStranger);
    return all;
  }

  Op next(const ModelRegistry& model) {
    Op op;
    op.kind = kind();
    op.address = from(pool_);
    switch (op.kind) {
      case Op::kStake:
        op.target = from(pool_);
        op.type =
            from<std::string>({"validator", "validator", "validator", "validator", "delegator",
                               "delegator", "delegator", "Validator", "pool", ""});
        op.amount = amount();
        break;
      case Op::kUnstake:
        op.amount = unstakeAmount(model.stake(op.address));
        break;
      case Op::kDistribute:
        op.epoch = from<int64_t>({1, 1, 2, 0, -1, std::numeric_limits<int64_t>::max(),
                                  std::numeric_limits<int64_t>::min(), int64_t(rng_() >> 1)});
        break;
      case Op::kClaim:
        if (below(10) == 0) op.address = kStranger;
        break;
      case Op::kMint:
        op.amount = amount();
        break;
    }
    return op;
  }

 private:
  static constexpr const char* kStranger = "stranger";

  uint64_t below(uint64_t n) { return rng_() % n; }
  template <typename T>
  T from(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  Op::Kind kind() {
    int total = 0;
    for (int w : p_.weights) total += w;
    int pick = static_cast<int>(below(total));
    for (int k = 0;; ++k) {
      if (pick < p_.weights[k]) return static_cast<Op::Kind>(k);
      pick -= p_.weights[k];
    }
  }

  uint64_t amount() {
    if (static_cast<int>(below(100)) < p_.edgePercent) {
      return from<uint64_t>({0, 1, 999, 1000, 1001, 7300, uint64_t{1} << 32, uint64_t{1} << 63,
                             kMax - 1000, kMax - 1, kMax});
    }
    // Log-uniform from 1 to 10^10: small stakes whose rewards truncate to nothing, and large
    // ones whose delegators are paid whole units.
    uint64_t scale = 1;
    for (uint64_t d = below(10); d > 0; --d) scale *= 10;
    return scale + below(9 * scale);
  }

  uint64_t unstakeAmount(const std::optional<Stake>& s) {
    if (!s) return below(3) == 0 ? 0 : amount();
    switch (below(5)) {
      case 0:
        return s->Amount;
      case 1:
        return s->Amount / 2;
      case 2:
        return s->Amount == kMax ? kMax : s->Amount + 1;
      case 3:
        return 0;
      default:
        return amount();
    }
  }

  const Profile& p_;
  std::mt19937_64 rng_;
  std::vector<std::string> pool_;
};

// --- Comparing -------------------------------------------------------------------------------

// What one operation returned: its status and message, and any records it handed back.
struct Outcome {
  bool ok = false;
  std::string message;
  std::vector<Reward> rewards;
};

Outcome outcome(Result r) {
  return {r.ok(), std::string(r.message()), {}};
}
Outcome outcome(ClaimResult claim) {
  Outcome o = outcome(claim.status);
  o.rewards = std::move(claim.rewards);
  return o;
}

Result mint(ModelToken& token, const std::string& to, uint64_t amount) {
  return token.Mint(to, amount);
}
Result mint(token::Token& token, const std::string& to, uint64_t amount) {
  return token.Mint(token.book().intern(to), amount);
}

template <typename Registry_, typename Token_>
Outcome apply(Registry_& registry, Token_& token, const Op& op) {
  switch (op.kind) {
    case Op::kStake:
      return outcome(registry.StakeTokens(op.address, op.target, op.amount, op.type));
    case Op::kUnstake:
      return outcome(registry.UnstakeTokens(op.address, op.amount));
    case Op::kDistribute:
      return {true, "", registry.DistributeRewards(op.epoch, token)};
    case Op::kClaim:
      return outcome(claimWhenPublished(registry, op.address));
    case Op::kMint:
      return outcome(mint(token, op.address, op.amount));
  }
  return {};
}

std::string show(const Outcome& o) {
  return (o.ok ? "ok " : "failed ") + show(o.message) + " " + show(o.rewards);
}
std::string show(const Op& op) {
  static constexpr const char* kNames[] = {"stake", "unstake", "distribute", "claim", "mint"};
  return std::string(kNames[op.kind]) + " address " + show(op.address) + " target " +
         show(op.target) + " type " + show(op.type) + " amount " + show(op.amount) + " epoch " +
         std::to_string(op.epoch);
}

// Every record the registry and the token hold, one line each, in a fixed order.
template <typename Registry_, typename Token_>
std::vector<std::string> snapshot(const Registry_& registry, const Token_& token,
                                  const std::vector<std::string>& addresses) {
  std::vector<std::string> lines{
      "validators " + show(uint64_t{registry.validatorCount()}),
      "stakes " + show(uint64_t{registry.stakeCount()}),
      "supply " + show(token.TotalSupply()),
  };
  for (const std::string& a : addresses) {
    lines.push_back("validator " + show(a) + " " + show(registry.validator(a)));
    lines.push_back("stake " + show(a) + " " + show(registry.stake(a)));
    lines.push_back("balance " + show(a) + " " + show(token.BalanceOf(a)));
  }
  auto rewards = registry.rewards();
  lines.push_back("rewards " + show(uint64_t{rewards.size()}));
  for (size_t i = 0; i < rewards.size(); ++i) {
    lines.push_back("reward " + std::to_string(i) + " " + show(rewards[i]));
  }
  auto events = token.Events();
  lines.push_back("events " + show(uint64_t{events.size()}));
  for (size_t i = 0; i < events.size(); ++i) {
    lines.push_back("event " + std::to_string(i) + " " + show(events[i]));
  }
  return lines;
}

// The first line where two snapshots differ, or "" when they are the same.
std::string firstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    std::string g = i < got.size() ? got[i] : "(no line)";
    std::string w = i < want.size() ? want[i] : "(no line)";
    if (g != w) return "\n  got:  " + g + "\n  want: " + w;
  }
  return "";
}

// The token and the registry paying into it, as the node builds them.
struct Node : Ledgers {
  explicit Node(uint64_t initialSupply) : Ledgers(MemoryBudget::kUnlimited, initialSupply) {}
};

constexpr int kSnapshotEvery = 250;

void runAgainstModel(const Profile& p, uint64_t seed) {
  Generator generator(p, seed);
  const auto addresses = generator.addresses();
  ModelRegistry model;
  ModelToken modelToken(p.initialSupply);
  Node node(p.initialSupply);
  for (int i = 0; i < p.ops; ++i) {
    const Op op = generator.next(model);
    const std::string want = show(apply(model, modelToken, op));
    const std::string got = show(apply(node.registry, *node.token, op));
    ASSERT_EQ(got, want) << p.name << " seed " << seed << " op " << i << ": " << show(op);
    if ((i + 1) % kSnapshotEvery == 0 || i + 1 == p.ops) {
      ASSERT_EQ(firstDifference(snapshot(node.registry, *node.token, addresses),
                                snapshot(model, modelToken, addresses)),
                "")
          << p.name << " seed " << seed << " after op " << i << ": " << show(op);
    }
  }
}

const Profile kProfiles[] = {
    // name, ops, short addresses, {stake, unstake, distribute, claim, mint}, edge %, supply
    {"mixed", 3000, 8, {40, 25, 5, 20, 0}, 10, 0},
    {"crowded", 3000, 2, {40, 25, 5, 20, 0}, 10, 0},
    {"edges", 3000, 4, {40, 25, 5, 15, 5}, 60, 0},
    // Little room left under the supply ceiling: distributions pay until it runs out, then pay
    // the small rewards that still fit while larger ones, and their delegators, are skipped.
    {"scarce supply", 3000, 6, {40, 25, 8, 20, 2}, 10, kMax - 300'000'000},
    // Mostly withdrawals among few addresses, so validators are often drained to nothing.
    {"draining", 3000, 1, {25, 45, 10, 20, 0}, 10, 0},
};
constexpr uint64_t kSeeds[] = {1, 2, 3, 20240601};

// Keys for the tables' hashes, one per history in turn: no reply or record may depend on the
// key, which differs between any two nodes.
const HashKey kKeys[] = {
    {0, 0}, {0x243f6a8885a308d3, 0x13198a2e03707344}, {~0ull, 1}, {0xa4093822299f31d0, 0}};

TEST(RegistryOracle, MatchesTheModelOverRandomHistories) {
  const HashKey saved = processHashKey();
  reached.clear();
  size_t run = 0;
  for (const Profile& p : kProfiles) {
    for (uint64_t seed : kSeeds) {
      setProcessHashKeyForTesting(kKeys[run++ % std::size(kKeys)]);
      runAgainstModel(p, seed);
    }
  }
  setProcessHashKeyForTesting(saved);
  for (const char* path :
       {"stake: total would overflow", "stake: validator replaced", "stake: target not found",
        "stake: delegation under another type", "unstake: names no validator",
        "unstake: clamped at zero", "unstake: validator made inactive",
        "distribute: total above 64 bits", "distribute: validators with nothing staked",
        "distribute: validator refused, delegators too", "distribute: delegator paid",
        "mint: balance overflow", "mint: supply overflow", "claim: one record",
        "claim: several records"}) {
    EXPECT_TRUE(reached.count(path)) << "no history reached " << path;
  }
}

// Two registries fed the same history agree on every reply and every record: nothing may depend
// on a hash key or on where a record sits in memory. The second is built under another key while
// the first is still alive, so its records sit elsewhere.
TEST(RegistryOracle, SameHistoryGivesSameRecords) {
  const Profile& p = kProfiles[0];
  Generator generator(p, 7);
  ModelRegistry model;
  ModelToken modelToken(p.initialSupply);
  std::vector<Op> history;
  for (int i = 0; i < p.ops; ++i) {
    history.push_back(generator.next(model));
    (void)apply(model, modelToken, history.back());
  }

  const HashKey saved = processHashKey();
  setProcessHashKeyForTesting(kKeys[1]);
  Node first(p.initialSupply);
  std::vector<std::string> replies;
  for (const Op& op : history) replies.push_back(show(apply(first.registry, *first.token, op)));
  setProcessHashKeyForTesting(kKeys[2]);
  Node second(p.initialSupply);
  setProcessHashKeyForTesting(saved);
  for (size_t i = 0; i < history.size(); ++i) {
    ASSERT_EQ(show(apply(second.registry, *second.token, history[i])), replies[i])
        << "op " << i << ": " << show(history[i]);
  }
  const auto addresses = generator.addresses();
  EXPECT_EQ(firstDifference(snapshot(second.registry, *second.token, addresses),
                            snapshot(first.registry, *first.token, addresses)),
            "");
  EXPECT_FALSE(first.registry.rewards().empty());
}

// A distribution copies the validators' totals in one locked step, then mints and writes its
// records while another thread stakes, re-stakes, delegates, unstakes and claims on the same
// validators. Whatever the interleaving, every reply and every record left behind must equal a
// serial history in which the distribution sits whole between two of the other thread's
// operations: the copy must not see later stakes, the payments must not see later changes, and a
// claim must see either none or all of the distribution's records.
//
// The other thread starts when the distribution has taken its copy, and the distribution
// publishes only once that thread has asked for a claim: so the claim is asked while the records
// are being written, whatever the scheduler does. Its address is paid, and a re-stake before it
// changes what the distribution would pay, so no serial position explains a claim answered
// without waiting: if it comes before the distribution, so did the re-stake.
TEST(RegistryOracle, DistributionIsOneStepAmongConcurrentOperations) {
  constexpr int kBackground = 6000;  // validators with a delegation each, so paying takes a while
  constexpr int kBeforeClaim = 8;    // operations between the re-stake and the claim
  constexpr int kOps = 160;
  const std::vector<std::string> pool = {"p0", "p1", "p2", "p3", "p4", "p5"};
  std::vector<std::string> addresses = pool;
  addresses.push_back("bg-0");
  addresses.push_back("bd-0");

  std::vector<Op> setup;
  for (int i = 0; i < kBackground; ++i) {
    setup.push_back(
        {Op::kStake, "bg-" + std::to_string(i), "", "validator", 2'000'000 + uint64_t(i)});
    setup.push_back(
        {Op::kStake, "bd-" + std::to_string(i), "bg-" + std::to_string(i), "delegator", 700'000});
  }
  for (int i = 0; i < 3; ++i) setup.push_back({Op::kStake, pool[i], "", "validator", 3'000'000});
  setup.push_back({Op::kStake, "p3", "p0", "delegator", 900'000});

  for (uint64_t seed = 1; seed <= 3; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    auto randomOp = [&](bool claims) {
      switch (rng() % (claims ? 4 : 3)) {
        case 0:
        case 1:
          return Op{Op::kStake, pick(pool), pick(pool), pick({"validator", "delegator", "pool"}),
                    1000 + rng() % 5'000'000};
        case 2:
          return Op{Op::kUnstake, pick(pool), "", "", rng() % 3'000'000};
        default:
          return Op{Op::kClaim, pick(addresses), "", "", 0};
      }
    };
    // The re-stake drops p3's delegation and raises the total.
    std::vector<Op> ops = {{Op::kStake, "p0", "", "validator", 5'000'000}};
    for (int i = 0; i < kBeforeClaim; ++i) ops.push_back(randomOp(false));
    const size_t firstClaim = ops.size();
    ops.push_back({Op::kClaim, "bd-0", "", "", 0});
    while (ops.size() < kOps) ops.push_back(randomOp(true));

    Node node(0);
    for (const Op& op : setup) ASSERT_TRUE(apply(node.registry, *node.token, op).ok);
    std::latch copied(1), asked(1);
    node.registry.setDistributionHookForTesting([&](Registry::DistributionStep step) {
      if (step == Registry::DistributionStep::kCopied) {
        copied.count_down();
      } else {
        asked.wait();
      }
    });
    std::vector<std::string> replies(ops.size());
    std::optional<ClaimResult> firstAnswer;
    std::thread other([&] {
      copied.wait();
      for (size_t i = 0; i < ops.size(); ++i) {
        if (i == firstClaim) {
          firstAnswer = node.registry.ClaimRewards(ops[i].address);
          asked.count_down();
          if (firstAnswer) {
            replies[i] = show(outcome(*firstAnswer));
            continue;
          }
        }
        replies[i] = show(apply(node.registry, *node.token, ops[i]));
      }
    });
    const std::string distributed =
        show(apply(node.registry, *node.token, Op{Op::kDistribute, "", "", "", 0, 1}));
    other.join();
    EXPECT_FALSE(firstAnswer.has_value())
        << "seed " << seed << ": a claim for an address being paid was answered mid-distribution";
    const auto got = snapshot(node.registry, *node.token, addresses);

    // The model before any of the other thread's operations; each position is tried in turn.
    ModelRegistry prefix;
    ModelToken prefixToken(0);
    for (const Op& op : setup) (void)apply(prefix, prefixToken, op);
    std::vector<size_t> fits;
    for (size_t k = 0; k <= ops.size(); ++k) {
      if (k > 0 && show(apply(prefix, prefixToken, ops[k - 1])) != replies[k - 1]) break;
      ModelRegistry model = prefix;
      ModelToken modelToken = prefixToken;
      bool same =
          show(apply(model, modelToken, Op{Op::kDistribute, "", "", "", 0, 1})) == distributed;
      for (size_t i = k; same && i < ops.size(); ++i)
        same = show(apply(model, modelToken, ops[i])) == replies[i];
      if (same && firstDifference(got, snapshot(model, modelToken, addresses)).empty())
        fits.push_back(k);
    }
    EXPECT_FALSE(fits.empty()) << "seed " << seed
                               << ": no serial position of the distribution explains what was seen";
  }
}

}  // namespace
}  // namespace vedur::pos
