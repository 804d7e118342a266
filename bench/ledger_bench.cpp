// Ledger throughput. Each figure has a reference measured in the same run (plain hash-map work
// on the same keys), so the ratio means something on a noisy machine.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "consensus/pos/node_state.hpp"
#include "consensus/pos/registry.hpp"
#include "token/token.hpp"

namespace {

using vedur::pos::NodeState;
using vedur::pos::Registry;

std::vector<std::string> addresses(const char* prefix, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Validators of 1,000,000 units each, and one delegation per delegator spread round-robin.
void fill(Registry& registry, const std::vector<std::string>& validators,
          const std::vector<std::string>& delegators) {
  for (const auto& v : validators) (void)registry.StakeTokens(v, "", 1000000, "validator");
  for (size_t i = 0; i < delegators.size(); ++i) {
    (void)registry.StakeTokens(delegators[i], validators[i % validators.size()], 500000,
                               "delegator");
  }
}

void BM_DistributeRewards(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto validators = addresses("validator-", n);
  auto delegators = addresses("delegator-", n);
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<NodeState>();
    fill(node->registry, validators, delegators);
    state.ResumeTiming();
    benchmark::DoNotOptimize(node->registry.DistributeRewards(1, *node->token));
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * n));
}
BENCHMARK(BM_DistributeRewards)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond);

// Reference: crediting the same 2n addresses in a plain hash map, which any distribution must
// at least do.
void BM_ReferenceCreditMap(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto validators = addresses("validator-", n);
  auto delegators = addresses("delegator-", n);
  for (auto _ : state) {
    std::unordered_map<std::string, uint64_t> balances;
    for (const auto& v : validators) balances[v] += 123;
    for (const auto& d : delegators) balances[d] += 6;
    benchmark::DoNotOptimize(balances);
    state.PauseTiming();
    balances = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * n));
}
BENCHMARK(BM_ReferenceCreditMap)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_StakeTokens(benchmark::State& state) {
  auto stakers = addresses("staker-", 1 << 20);
  NodeState node;
  Registry& registry = node.registry;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        registry.StakeTokens(stakers[i++ & ((1 << 20) - 1)], "", 1000, "validator"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StakeTokens);

// Reference: one insert-or-assign of the same keys into a plain hash map under a mutex.
void BM_ReferenceLockedMapInsert(benchmark::State& state) {
  auto stakers = addresses("staker-", 1 << 20);
  std::unordered_map<std::string, uint64_t> map;
  std::mutex mu;
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    map.insert_or_assign(stakers[i++ & ((1 << 20) - 1)], 1000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLockedMapInsert);

// A claim on a ledger of a million records costs the records claimed, not the ledger's length.
void BM_ClaimRewards(benchmark::State& state) {
  const size_t n = 1000000;
  auto validators = addresses("validator-", n / 2);
  auto delegators = addresses("delegator-", n / 2);
  auto node = std::make_unique<NodeState>();
  Registry* registry = &node->registry;
  fill(*registry, validators, delegators);
  (void)registry->DistributeRewards(1, *node->token);
  size_t i = 0;
  for (auto _ : state) {
    if (i == validators.size()) {
      state.SkipWithError("ran out of addresses to claim");
      break;
    }
    benchmark::DoNotOptimize(*registry->ClaimRewards(validators[i++]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimRewards)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
