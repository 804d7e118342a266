// Many clients staking, delegating, unstaking and claiming over HTTP at once, against one server
// with several serving threads and one registry, while the epoch's rewards are distributed from
// yet another thread. Each client works on addresses of its own, so its operations commute with
// everyone else's: whatever the interleaving, every reply and the final registry must be what a
// plain sequential model of that client's operations says, and every reward record must end up
// either claimed exactly once or still in the ledger. Built with ThreadSanitizer, this is also the
// test that watches the registry's locking under the real server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/server/endpoints.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "ledgers.hpp"
#include "support/log.hpp"
#include "token/token.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

constexpr int kClients = 8;
constexpr int kStepsPerClient = 40;
constexpr int kRequestsPerConnection = 8;

// The registry's stake rules for one client's addresses, applied one operation at a time.
class Model {
 public:
  struct Stake {
    uint64_t amount;
    std::string type, target;
  };
  struct Validator {
    uint64_t total;
    bool active = true;
    std::vector<std::pair<std::string, uint64_t>> delegations;  // as made, in order
  };

  // The reply body the node gives: its success text or its error message.
  std::string stake(const std::string& address, const std::string& target, uint64_t amount,
                    const std::string& type) {
    if (amount == 0) return "stake amount must be positive\n";
    if (type == "validator" && amount < 1000) return "minimum validator stake is 1000 DevizI\n";
    stakes[address] = Stake{amount, type, target};
    if (type == "validator") {
      validators[address] = Validator{amount, true, {}};
      return "Stake successful";
    }
    auto v = validators.find(target);
    if (v == validators.end()) return "validator not found\n";
    v->second.total += amount;
    v->second.delegations.emplace_back(address, amount);
    return "Stake successful";
  }

  std::string unstake(const std::string& address, uint64_t amount) {
    auto s = stakes.find(address);
    if (s == stakes.end() || s->second.amount < amount) return "insufficient stake\n";
    s->second.amount -= amount;
    const bool delegated = s->second.type == "delegator";
    if (auto v = validators.find(delegated ? s->second.target : address); v != validators.end()) {
      v->second.total -= std::min(v->second.total, amount);
      if (!delegated && v->second.total == 0) v->second.active = false;
    }
    if (s->second.amount == 0) stakes.erase(s);
    return "Unstake successful";
  }

  std::map<std::string, Stake> stakes;
  std::map<std::string, Validator> validators;
};

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The records of a claim reply, whose addresses the test chose free of characters JSON escapes.
std::vector<pos::Reward> parseClaim(const std::string& body) {
  std::vector<pos::Reward> out;
  static const std::string kAddress = "{\"Address\":\"",
                           kAmount = "\",\"Amount\":", kEpoch = ",\"Epoch\":";
  for (size_t at = body.find(kAddress); at != std::string::npos; at = body.find(kAddress, at + 1)) {
    size_t addressStart = at + kAddress.size();
    size_t amountAt = body.find(kAmount, addressStart);
    size_t epochAt = body.find(kEpoch, amountAt);
    if (amountAt == std::string::npos || epochAt == std::string::npos) break;
    out.push_back(pos::Reward{body.substr(addressStart, amountAt - addressStart),
                              std::stoull(body.substr(amountAt + kAmount.size())),
                              std::stoll(body.substr(epochAt + kEpoch.size()))});
  }
  return out;
}

bool rewardLess(const pos::Reward& a, const pos::Reward& b) {
  return std::tie(a.Address, a.Amount, a.Epoch) < std::tie(b.Address, b.Amount, b.Epoch);
}

// One client: a validator "v<c>" and four delegating addresses "d<c>.<k>", driven by its own
// random sequence of operations over keep-alive connections it renews now and then.
class ClientRun {
 public:
  ClientRun(int id, uint16_t port) : id_(id), port_(port), rng_(static_cast<uint32_t>(id + 1)) {}

  std::string validatorAddress() const { return "v" + std::to_string(id_); }
  std::string delegatorAddress(int k) const {
    return "d" + std::to_string(id_) + "." + std::to_string(k);
  }

  // The first half of the steps, then `halfway` is counted down; the rest follow at once, and
  // once `distributed` opens, a claim for the validator and the first delegator.
  void run(std::latch& halfway, std::latch& distributed) {
    const std::string v = validatorAddress();
    // A delegation to a validator not yet staked: refused, but the stake record stays.
    stake(delegatorAddress(0), v, 5000, "delegator");
    stake(v, "", 1000000 + static_cast<uint64_t>(id_), "validator");
    for (int step = 0; step < kStepsPerClient; ++step) {
      if (step == kStepsPerClient / 2) halfway.count_down();
      randomStep();
    }
    distributed.wait();
    claim(v);
    claim(delegatorAddress(0));
  }

  const Model& model() const { return model_; }
  const std::vector<pos::Reward>& claimed() const { return claimed_; }

 private:
  void randomStep() {
    const std::string v = validatorAddress();
    const std::string d = delegatorAddress(static_cast<int>(rng_() % 4));
    const uint32_t roll = rng_() % 100;
    if (roll < 30) {
      stake(d, v, 100000 + rng_() % 400000, "delegator");
    } else if (roll < 45) {
      unstake(d, 1 + rng_() % 300000);  // at times more than the stake holds
    } else if (roll < 55) {
      unstake(v, rng_() % 100000);  // zero included
    } else if (roll < 58) {
      stake(v, "", 1000000, "validator");  // a fresh record: total and delegations reset
    } else if (roll < 61) {
      stake(v, "", 999, "validator");
    } else {
      claim(rng_() % 2 ? v : d);
    }
  }

  std::optional<wire::Response> send(const std::string& request) {
    if (!client_ || sentOnConnection_ == kRequestsPerConnection) {
      client_ = std::make_unique<wire::Client>(port_);
      sentOnConnection_ = 0;
    }
    ++sentOnConnection_;
    if (!client_->send(request)) return std::nullopt;
    return client_->read();
  }

  void expectReply(const std::string& request, const std::string& expected) {
    std::optional<wire::Response> r = send(request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, expected.back() == '\n' ? 400 : 200) << request;
    EXPECT_EQ(r->body, expected) << request;
  }

  void stake(const std::string& address, const std::string& target, uint64_t amount,
             const std::string& type) {
    const std::string expected = model_.stake(address, target, amount, type);
    expectReply(
        post("/stake", R"({"address":")" + address + R"(","target":")" + target + R"(","amount":)" +
                           std::to_string(amount) + R"(,"stakeType":")" + type + R"("})"),
        expected);
  }

  void unstake(const std::string& address, uint64_t amount) {
    const std::string expected = model_.unstake(address, amount);
    expectReply(post("/unstake",
                     R"({"address":")" + address + R"(","amount":)" + std::to_string(amount) + "}"),
                expected);
  }

  void claim(const std::string& address) {
    std::optional<wire::Response> r =
        send("GET /claim-rewards?address=" + address + " HTTP/1.1\r\nHost: node\r\n\r\n");
    ASSERT_TRUE(r) << address;
    if (r->status == 400) {
      EXPECT_EQ(r->body, "no rewards available\n");
      return;
    }
    ASSERT_EQ(r->status, 200) << r->body;
    std::vector<pos::Reward> records = parseClaim(r->body);
    EXPECT_FALSE(records.empty()) << r->body;
    for (const pos::Reward& record : records) {
      EXPECT_EQ(record.Address, address);
      EXPECT_EQ(record.Epoch, 1);
      claimed_.push_back(record);
    }
  }

  int id_;
  uint16_t port_;
  std::minstd_rand rng_;
  Model model_;
  std::unique_ptr<wire::Client> client_;
  int sentOnConnection_ = 0;
  std::vector<pos::Reward> claimed_;
};

TEST(ConcurrencyTest, ClientsAndDistributionAgreeWithASequentialModel) {
  Logger log(2);
  pos::Ledgers ledgers;
  pos::Registry& registry = ledgers.registry;
  auto& token = ledgers.token;
  HttpServer server(nodeRoutes(registry, ledgers.budget), log, 3);
  server.wakeClaimsOn(registry);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();

  std::vector<std::unique_ptr<ClientRun>> runs;
  for (int c = 0; c < kClients; ++c) runs.push_back(std::make_unique<ClientRun>(c, server.port()));

  std::latch halfway(kClients);
  std::latch distributedLatch(1);
  std::vector<pos::Reward> distributed;
  std::thread distributor([&] {
    halfway.wait();
    distributed = registry.DistributeRewards(1, *token);
    distributedLatch.count_down();
  });
  // A reader of the registry outside the server. The serving threads already order each other
  // through the server's own queue, which hides from ThreadSanitizer a registry operation that
  // forgot its lock; this thread shares nothing with them but the registry.
  std::atomic<bool> clientsDone{false};
  size_t observations = 0;
  std::thread observer([&] {
    while (!clientsDone.load()) {
      for (int c = 0; c < kClients; ++c) {
        observations += registry.validator(runs[c]->validatorAddress()).has_value();
        observations += registry.stake(runs[c]->delegatorAddress(c % 4)).has_value();
      }
      observations += registry.rewards().size() + registry.stakeCount();
    }
  });
  std::vector<std::thread> clients;
  for (auto& run : runs) {
    clients.emplace_back([&, r = run.get()] { r->run(halfway, distributedLatch); });
  }
  for (auto& t : clients) t.join();
  distributor.join();
  clientsDone = true;
  observer.join();
  EXPECT_GT(observations, 0u);

  // Every record made is either claimed, once, or still in the ledger.
  std::vector<pos::Reward> accounted = registry.rewards();
  size_t claimedCount = 0;
  for (const auto& run : runs) {
    accounted.insert(accounted.end(), run->claimed().begin(), run->claimed().end());
    claimedCount += run->claimed().size();
  }
  EXPECT_FALSE(distributed.empty());
  EXPECT_GT(claimedCount, 0u);
  std::sort(accounted.begin(), accounted.end(), rewardLess);
  std::sort(distributed.begin(), distributed.end(), rewardLess);
  EXPECT_EQ(accounted, distributed);

  // The registry holds exactly what the clients' models hold.
  size_t stakes = 0, validators = 0;
  for (const auto& run : runs) {
    const Model& model = run->model();
    for (const auto& [address, want] : model.stakes) {
      SCOPED_TRACE(address);
      std::optional<pos::Stake> got = registry.stake(address);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Amount, want.amount);
      EXPECT_EQ(got->Type, want.type);
      EXPECT_EQ(got->Target, want.target);
    }
    for (const auto& [address, want] : model.validators) {
      SCOPED_TRACE(address);
      std::optional<pos::Validator> got = registry.validator(address);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->TotalStake, want.total);
      EXPECT_EQ(got->Active, want.active);
      ASSERT_EQ(got->Delegators.size(), want.delegations.size());
      for (size_t i = 0; i < want.delegations.size(); ++i) {
        EXPECT_EQ(got->Delegators[i].Address, want.delegations[i].first);
        EXPECT_EQ(got->Delegators[i].Amount, want.delegations[i].second);
      }
    }
    stakes += model.stakes.size();
    validators += model.validators.size();
  }
  EXPECT_EQ(registry.stakeCount(), stakes);
  EXPECT_EQ(registry.validatorCount(), validators);
}

}  // namespace
}  // namespace vedur::api
