// The registry at scale: a million validators and a million delegations, the distribution over
// them, the memory both cost, and how staking scales from one thread to two. Each figure is
// printed beside its goal and a reference measured in the same run. A plain program rather than
// a Google Benchmark, so that resident memory and the peak belong to this one history.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../tests/colliding_addresses.hpp"
#include "../tests/ledgers.hpp"
#include "consensus/pos/registry.hpp"
#include "support/address_book.hpp"
#include "token/token.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vedur::pos::Ledgers;
using vedur::pos::Registry;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

long peakBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

// Writes prefix + decimal i into `buf`; addresses are made on the fly so the benchmark's own
// copies of two million strings do not show up as the registry's memory.
std::string_view address(char* buf, std::string_view prefix, size_t i) {
  std::memcpy(buf, prefix.data(), prefix.size());
  char* end = std::to_chars(buf + prefix.size(), buf + 64, i).ptr;
  return {buf, static_cast<size_t>(end - buf)};
}

constexpr size_t kValidators = 1000000;
constexpr size_t kDelegations = 1000000;

// Validators of 1,000,000 units, then delegations of 500,000, each to a validator spread
// pseudo-randomly over the others.
// Returns the seconds the validators took.
double fill(Registry& registry) {
  char a[64], t[64];
  auto start = Clock::now();
  for (size_t i = 0; i < kValidators; ++i) {
    (void)registry.StakeTokens(address(a, "validator-", i), "", 1000000, "validator");
  }
  const double validatorSeconds = seconds(Clock::now() - start);
  for (size_t i = 0; i < kDelegations; ++i) {
    (void)registry.StakeTokens(address(a, "delegator-", i),
                               address(t, "validator-", (i * 7919) % kValidators), 500000,
                               "delegator");
  }
  return validatorSeconds;
}

// Reference for staking: the same keys made the same way, each one insert into a plain hash map
// under a mutex.
double referenceFillSeconds() {
  std::unordered_map<std::string, uint64_t> map;
  std::mutex mu;
  char a[64];
  auto start = Clock::now();
  for (size_t i = 0; i < kValidators + kDelegations; ++i) {
    std::string_view key =
        i < kValidators ? address(a, "validator-", i) : address(a, "delegator-", i - kValidators);
    std::lock_guard lock(mu);
    map.insert_or_assign(std::string(key), 1000000);
  }
  return seconds(Clock::now() - start);
}

// Stakes `count` distinct new validators per thread, on `threads` threads at once.
double stakeRate(int threads, size_t count) {
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&registry, t, count] {
      char a[64];
      std::string prefix = "thread-" + std::to_string(t) + "-";
      for (size_t i = 0; i < count; ++i) {
        (void)registry.StakeTokens(address(a, prefix, i), "", 1000, "validator");
      }
    });
  }
  for (auto& th : pool) th.join();
  return static_cast<double>(threads * count) / seconds(Clock::now() - start);
}

// Addresses built to collide in the address book's former, unkeyed hash, staked as validators
// into a fresh registry, against as many ordinary addresses of the same length and shape; rounds
// alternate and each side's median counts. Returns nanoseconds per stake, ordinary then colliding.
constexpr size_t kFlood = 100000;
constexpr size_t kFloodLength = 42;

std::pair<double, double> floodNsPerStake() {
  std::vector<std::string> ordinary, colliding;
  for (size_t i = 0; i < kFlood; ++i) {
    ordinary.push_back(vedur::flooding::ordinaryAddress(kFloodLength, i));
    colliding.push_back(vedur::flooding::collidingAddress(kFloodLength, i));
  }
  auto stake = [](const std::vector<std::string>& addresses) {
    Ledgers ledgers;
    auto start = Clock::now();
    for (const std::string& a : addresses)
      (void)ledgers.registry.StakeTokens(a, "", 1000, "validator");
    return seconds(Clock::now() - start) * 1e9 / static_cast<double>(addresses.size());
  };
  std::vector<double> o, c;
  for (int round = 0; round < 3; ++round) {
    o.push_back(stake(ordinary));
    c.push_back(stake(colliding));
  }
  std::sort(o.begin(), o.end());
  std::sort(c.begin(), c.end());
  return {o[1], c[1]};
}

const char* verdict(bool ok) {
  return ok ? "ok" : "ABOVE GOAL";
}

}  // namespace

int main() {
  const long rss0 = residentBytes();

  // Built as the node builds them: one book, and a registry that reserves its payments' room in
  // the token as stakes come in.
  auto book = std::make_shared<vedur::AddressBook>();
  auto token = vedur::token::NewToken("DevizI", "TX", 18, 0, book);
  auto registry = std::make_unique<Registry>(*token);

  auto start = Clock::now();
  const double validatorSeconds = fill(*registry);
  const double fillSeconds = seconds(Clock::now() - start);
  const long rssFill = residentBytes();
  const size_t stakes = kValidators + kDelegations;
  const double nsPerStake = fillSeconds * 1e9 / static_cast<double>(stakes);

  start = Clock::now();
  const size_t payments = registry->DistributeRewards(1, *token).size();
  const double distributeSeconds = seconds(Clock::now() - start);
  const long rssDistributed = residentBytes();
  const long peak = peakBytes();

  const double bytesPerStake = static_cast<double>(rssFill - rss0) / static_cast<double>(stakes);
  const double bytesPerPayment = static_cast<double>(rssDistributed - rssFill) /
                                 static_cast<double>(std::max<size_t>(payments, 1));

  registry.reset();
  token.reset();
  book.reset();
  const double referenceSeconds = referenceFillSeconds();
  const double referenceNs = referenceSeconds * 1e9 / static_cast<double>(stakes);

  constexpr size_t kPerThread = 500000;
  const double one = stakeRate(1, kPerThread);
  const double two = stakeRate(2, kPerThread);
  const auto [ordinaryNs, collidingNs] = floodNsPerStake();

  std::printf("registry at scale: %zu validators, %zu delegations, %zu payments\n", kValidators,
              kDelegations, payments);
  std::printf(
      "  StakeTokens          %7.0f ns/call   goal <= 600 (aim 400)   reference locked map insert "
      "%.0f ns (%.2fx)   %s\n",
      nsPerStake, referenceNs, nsPerStake / referenceNs, verdict(nsPerStake <= 600));
  std::printf("    of which            %7.0f ns per validator, %.0f ns per delegation\n",
              validatorSeconds * 1e9 / kValidators,
              (fillSeconds - validatorSeconds) * 1e9 / kDelegations);
  std::printf(
      "  DistributeRewards    %7.3f s         goal <= 0.5 s and <= fill %.3f s   %.0f ns/payment   "
      "%s\n",
      distributeSeconds, fillSeconds, distributeSeconds * 1e9 / static_cast<double>(payments),
      verdict(distributeSeconds <= 0.5 && distributeSeconds <= fillSeconds));
  std::printf("  memory after fill    %7.0f B/stake   goal <= 200   %s\n", bytesPerStake,
              verdict(bytesPerStake <= 200));
  std::printf("  memory per payment   %7.0f B         goal <= 200   %s\n", bytesPerPayment,
              verdict(bytesPerPayment <= 200));
  std::printf("  peak RSS             %7.0f MiB       goal <= 1024  %s\n",
              static_cast<double>(peak) / (1 << 20), verdict(peak <= (1L << 30)));
  std::printf(
      "  two threads staking  %7.2fx one thread (%.0f vs %.0f stakes/s)   goal >= 1.0 (aim 1.5)   "
      "%s\n",
      two / one, two, one, verdict(two / one >= 1.0));
  std::printf(
      "  colliding addresses  %7.2fx ordinary (%.0f vs %.0f ns/stake, %zu of %zu bytes each)   "
      "goal <= 1.5   %s\n",
      collidingNs / ordinaryNs, collidingNs, ordinaryNs, kFlood, kFloodLength,
      verdict(collidingNs <= 1.5 * ordinaryNs));
  return 0;
}
