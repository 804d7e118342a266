// The registry at scale: a million validators and a million delegations, the distribution over
// them, the memory both cost, how staking scales from one thread to two, and a claim of 1.5
// million records over HTTP. Each figure is printed beside its goal and a reference measured in
// the same run. A plain program rather than a Google Benchmark, so that resident memory and the
// peak belong to this one history.
//
//   state_bench [claim|threads]   (the claim alone, or one thread against two alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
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
#include "api/server/endpoints.hpp"
#include "api/server/server.hpp"
#include "consensus/pos/registry.hpp"
#include "support/address_book.hpp"
#include "support/log.hpp"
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

// What each thread of stakeRate() stakes.
enum class Work {
  kNewValidators,   // distinct new validators: every stake adds a validator record
  kRestakes,        // the same 64 validators of its own again and again: nothing grows
  kNewDelegations,  // distinct new delegators, each to one of 64 validators of the thread's own
  // New validators whose addresses the book already holds (interned untimed, by the thread that
  // stakes them): the registry's own part of a new validator, without the book's.
  kKnownNewValidators,
};

// Stakes `count` times per thread, on `threads` threads at once: into one registry, or with
// `shared` false into one registry per thread, which shows what two threads gain on this machine
// when they share nothing at all (memory, the kernel's page faults and the cores themselves set
// that bound). Re-stakes share no lock between two threads, only what lies near in memory.
double stakeRate(int threads, size_t count, bool shared, Work work) {
  std::vector<std::unique_ptr<Ledgers>> ledgers;
  for (int t = 0; t < (shared ? 1 : threads); ++t) ledgers.push_back(std::make_unique<Ledgers>());
  // Each thread makes its delegations' validators itself, untimed: their ids then come from its
  // own blocks, so two threads delegating share no stripe, as two registries share nothing.
  std::barrier ready(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&ledgers, &ready, shared, work, t, count] {
      Registry& registry = ledgers[shared ? 0 : t]->registry;
      char a[64], v[64];
      const std::string mine = "thread-" + std::to_string(t) + "-";
      const std::string delegator = "delegator-" + std::to_string(t) + "-";
      if (work == Work::kNewDelegations) {
        for (size_t i = 0; i < 64; ++i)
          (void)registry.StakeTokens(address(a, mine, i), "", 1000, "validator");
      }
      if (work == Work::kKnownNewValidators) {
        for (size_t i = 0; i < count; ++i)
          (void)ledgers[shared ? 0 : t]->book.intern(address(a, mine, i));
      }
      ready.arrive_and_wait();
      for (size_t i = 0; i < count; ++i) {
        switch (work) {
          case Work::kNewValidators:
          case Work::kKnownNewValidators:
            (void)registry.StakeTokens(address(a, mine, i), "", 1000, "validator");
            break;
          case Work::kRestakes:
            (void)registry.StakeTokens(address(a, mine, i % 64), "", 1000, "validator");
            break;
          case Work::kNewDelegations:
            (void)registry.StakeTokens(address(a, delegator, i), address(v, mine, i % 64), 1000,
                                       "delegator");
            break;
        }
      }
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  for (auto& th : pool) th.join();
  return static_cast<double>(threads * count) / seconds(Clock::now() - start);
}

// How long one cache line takes to move from one core to the other: two threads pass a counter
// back and forth. Every line a stake writes that the other thread wrote last costs this much;
// it sets what any shared registry can gain from a second core here.
double lineTransferNs() {
  alignas(64) std::atomic<uint64_t> ball{0};
  constexpr uint64_t kPasses = 200000;
  std::thread other([&ball] {
    for (uint64_t n = 1; n < kPasses; n += 2) {
      while (ball.load(std::memory_order_acquire) != n) {
      }
      ball.store(n + 1, std::memory_order_release);
    }
  });
  const auto start = Clock::now();
  for (uint64_t n = 0; n < kPasses; n += 2) {
    while (ball.load(std::memory_order_acquire) != n) {
    }
    ball.store(n + 1, std::memory_order_release);
  }
  while (ball.load(std::memory_order_acquire) != kPasses) {
  }
  const double ns = seconds(Clock::now() - start) * 1e9 / static_cast<double>(kPasses);
  other.join();
  return ns;
}

// What any table that two threads add to at once costs them on this machine, whatever the table
// does: each thread reads a random 8-byte slot and swaps a new value in, as the book does with
// every new address, in one table of the size the book reaches in stakeRate() or in two tables of
// half that, one each. The median of five rounds' ratios, shared against apart: a line the other
// core wrote last takes longer to fetch than one from memory, so this is as near to two tables as
// a shared book can come here.
double sharedTableRatio() {
  constexpr size_t kSlots = size_t{1} << 21;  // 16 MiB: about the book's tables for 1M addresses
  constexpr size_t kOps = 4000000;
  auto run = [](bool shared) {
    std::vector<uint64_t> one(kSlots), other(shared ? 0 : kSlots / 2);
    auto work = [](uint64_t* table, size_t slots, uint64_t seed) {
      for (size_t i = 0; i < kOps; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::atomic_ref<uint64_t> slot(table[(seed >> 20) & (slots - 1)]);
        uint64_t seen = slot.load(std::memory_order_acquire);
        slot.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel);
      }
    };
    const auto start = Clock::now();
    std::thread a(work, one.data(), shared ? kSlots : kSlots / 2, 1);
    std::thread b(work, shared ? one.data() : other.data(), shared ? kSlots : kSlots / 2, 2);
    a.join();
    b.join();
    return 2.0 * kOps / seconds(Clock::now() - start);
  };
  std::vector<double> ratios;
  for (int round = 0; round < 5; ++round) ratios.push_back(run(true) / run(false));
  std::sort(ratios.begin(), ratios.end());
  return ratios[2];
}

// Stakes a second: one thread, two sharing a registry, two sharing nothing; and two sharing a
// registry over two sharing nothing, taken round by round (the median of those ratios, with the
// lowest and highest): the two runs of one round are back to back, so the ratio of a round
// holds even when the machine's other work swings the rates from one round to the next.
struct Rates {
  double one, two, apart;
  double shared, sharedLow, sharedHigh;
};

struct Scaling {
  Rates validators;   // each stake a new validator
  Rates restakes;     // stakes that add nothing
  Rates delegations;  // each stake a new delegator's
  Rates known;        // each stake a new validator whose address the book holds
  double transferNs;
  double sharedTable;
};

// One thread against two, over alternating rounds, medians: a single pair swings by half on a
// machine whose other work comes and goes (and on a virtual machine whose CPUs move between the
// host's cores, a line between two of them takes 40 ns one round and 400 ns the next).
Scaling scaling() {
  constexpr size_t kPerThread = 500000;
  constexpr int kRounds = 5;
  struct Samples {
    std::vector<double> one, two, apart, shared;
  };
  Samples validators, restakes, delegations, known;
  auto sample = [](Samples& s, size_t count, Work work) {
    s.one.push_back(stakeRate(1, count, true, work));
    s.two.push_back(stakeRate(2, count, true, work));
    s.apart.push_back(stakeRate(2, count, false, work));
    s.shared.push_back(s.two.back() / s.apart.back());
  };
  for (int r = 0; r < kRounds; ++r) {
    sample(validators, kPerThread, Work::kNewValidators);
    sample(restakes, 4 * kPerThread, Work::kRestakes);
    sample(delegations, kPerThread, Work::kNewDelegations);
    sample(known, kPerThread, Work::kKnownNewValidators);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto rates = [&median](Samples& s) {
    const double shared = median(s.shared);  // sorts them
    return Rates{median(s.one), median(s.two),    median(s.apart),
                 shared,        s.shared.front(), s.shared.back()};
  };
  return {rates(validators), rates(restakes),  rates(delegations),
          rates(known),      lineTransferNs(), sharedTableRatio()};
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

// A goal may be a ceiling or a floor: "MISSED" fits both. Missed goals are reported, and change
// no exit status: the figures of a loaded machine are no fault of the code.
const char* verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

// Two threads into one registry against two registries sharing nothing, same run: what the
// shared registry costs the second thread, whatever the machine lets two threads gain at all.
constexpr double kSharedGoal = 0.9;

void printScaling(const Scaling& s) {
  const Rates& v = s.validators;
  std::printf(
      "  two threads staking  %7.2fx one thread (%.0f vs %.0f stakes/s)   goal >= 1.6   %s\n",
      v.two / v.one, v.two, v.one, verdict(v.two / v.one >= 1.6));
  std::printf("    sharing nothing    %7.2fx one thread (two registries, %.0f stakes/s)\n",
              v.apart / v.one, v.apart);
  std::printf(
      "    two threads adding validators  %5.2f of two registries sharing nothing (%.2f-%.2f)   "
      "goal >= %.1f   %s\n",
      v.shared, v.sharedLow, v.sharedHigh, kSharedGoal, verdict(v.shared >= kSharedGoal));
  // Stakes of addresses in different stripes of the registry's lock share no lock: what two
  // threads re-staking lose against two registries is what they still share.
  const Rates& r = s.restakes;
  std::printf("    re-stakes          %7.2fx one thread (%.0f vs %.0f stakes/s)\n", r.two / r.one,
              r.two, r.one);
  std::printf("      sharing nothing  %7.2fx one thread (two registries, %.0f stakes/s)\n",
              r.apart / r.one, r.apart);
  const Rates& d = s.delegations;
  std::printf("    new delegations    %7.2fx one thread (%.0f vs %.0f stakes/s)\n", d.two / d.one,
              d.two, d.one);
  std::printf("      sharing nothing  %7.2fx one thread (two registries, %.0f stakes/s)\n",
              d.apart / d.one, d.apart);
  std::printf(
      "    two threads adding delegations %5.2f of two registries sharing nothing (%.2f-%.2f)   "
      "goal >= %.1f   %s\n",
      d.shared, d.sharedLow, d.sharedHigh, kSharedGoal, verdict(d.shared >= kSharedGoal));
  // What two threads lose to each other in the address book alone: the same new validators with
  // their addresses interned beforehand.
  const Rates& k = s.known;
  std::printf(
      "      addresses known to the book beforehand  %5.2f of two registries sharing nothing "
      "(%.2f-%.2f)\n",
      k.shared, k.sharedLow, k.sharedHigh);
  std::printf("    a cache line moves between the cores in %.0f ns\n", s.transferNs);
  std::printf(
      "    this machine's bound for any shared table: two threads adding to one %5.2f of two "
      "tables apart\n",
      s.sharedTable);
}

// A line of /proc/self/status, in KiB.
long statusKib(const char* field) {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    }
    std::fclose(f);
  }
  return kib;
}

// From here on VmHWM is the peak of what follows, not of the process's whole history.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// A keep-alive HTTP client with a fixed buffer: what it reads costs this process nothing, so the
// peak measured is the server's.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~RawClient() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `bytes` have arrived after the head ends ("\r\n\r\n"); returns what arrived in
  // all, head included. A chunked reply is read to its last chunk instead (`chunked`).
  size_t read(size_t bodyBytes, bool chunked) {
    size_t total = 0, afterHead = 0;
    std::string_view end = chunked ? "\r\n0\r\n\r\n" : "\r\n\r\n";
    char window[8] = {};  // the last bytes seen, for finding the ends across reads
    bool headDone = false;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
      for (ssize_t i = 0; i < n; ++i) {
        std::memmove(window, window + 1, sizeof window - 1);
        window[sizeof window - 1] = buf_[i];
        if (headDone) {
          ++afterHead;
          if (!chunked && afterHead == bodyBytes) return total;
        }
        const std::string_view tail(window + sizeof window - end.size(), end.size());
        if (!headDone && tail == "\r\n\r\n" && !chunked) {
          headDone = true;
          if (bodyBytes == 0) return total;
        } else if (chunked && tail == end) {
          return total;
        }
      }
    }
  }

 private:
  int fd_;
  char buf_[1 << 16];
};

// A claim of 1.5 million records by one address, read by a client at full speed, while a second
// client sends registry calls (an unstake of nothing, which takes the registry's lock) back to
// back: the node's peak memory added by the claim, and the second client's worst call during
// it beside the same calls for as long without the claim.
void claimAtScale() {
  constexpr size_t kRecords = 1'500'000;
  Ledgers ledgers;
  Registry& registry = ledgers.registry;
  (void)registry.StakeTokens("V", "", 1'000'000, "validator");
  (void)registry.StakeTokens("P", "", 1'000'000, "validator");
  for (size_t i = 0; i < kRecords; ++i)
    (void)registry.StakeTokens("claimer", "V", 1'000'000, "delegator");
  (void)registry.DistributeRewards(1, *ledgers.token);

  vedur::Logger log;
  vedur::api::HttpServer server(vedur::api::nodeRoutes(registry, ledgers.budget), log, 2);
  if (!server.listen(0).empty()) std::abort();
  server.runInBackground();
  const uint16_t port = server.port();

  const std::string unstake =
      "POST /unstake HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
      "Content-Length: 26\r\n\r\n{\"address\":\"P\",\"amount\":0}";
  // The probe's calls, timed one after another until `done`; the worst and the count.
  struct Calls {
    double worst = 0;
    size_t count = 0;
    size_t over = 0;  // above the goal
  };
  auto probe = [&](const std::atomic<bool>& done) {
    RawClient client(port);
    Calls calls;
    while (!done.load()) {
      const auto start = Clock::now();
      client.send(unstake);
      client.read(18, false);  // "Unstake successful"
      const double took = seconds(Clock::now() - start);
      calls.worst = std::max(calls.worst, took);
      calls.over += took >= 0.005;
      ++calls.count;
    }
    return calls;
  };

  // The claim can be made only once: the probe runs beside it, then for as long again alone.
  resetPeak();
  const long rssBefore = statusKib("VmRSS");
  std::atomic<bool> claimed{false};
  Calls during;
  std::thread prober([&] { during = probe(claimed); });
  // The same call made in process, without HTTP: what waits for the registry's lock alone.
  double lockWorst = 0;
  std::thread direct([&] {
    while (!claimed.load()) {
      const auto start = Clock::now();
      (void)registry.UnstakeTokens("P", 0);
      lockWorst = std::max(lockWorst, seconds(Clock::now() - start));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const auto start = Clock::now();
  size_t replyBytes = 0;
  {
    RawClient claimer(port);
    claimer.send("GET /claim-rewards?address=claimer HTTP/1.1\r\nHost: b\r\n\r\n");
    replyBytes = claimer.read(0, true);
  }
  const double claimSeconds = seconds(Clock::now() - start);
  claimed = true;
  prober.join();
  direct.join();
  const long added = statusKib("VmHWM") - rssBefore;

  std::atomic<bool> enough{false};
  Calls alone;
  std::thread reference([&] { alone = probe(enough); });
  std::this_thread::sleep_for(std::chrono::duration<double>(claimSeconds));
  enough = true;
  reference.join();
  server.stop();

  std::printf("claim of %zu records over HTTP: %zu reply bytes in %.2f s\n", kRecords, replyBytes,
              claimSeconds);
  std::printf("  node peak memory added by the claim  %7ld KiB   goal < 1024   %s\n", added,
              verdict(added < 1024));
  std::printf(
      "  another client's unstake, worst      %7.2f ms    goal < 5   %s   (%zu calls, %zu of them "
      "5 ms or more; without the claim, as long: worst %.2f ms, %zu calls, %zu of them)\n",
      during.worst * 1e3, verdict(during.worst < 0.005), during.count, during.over,
      alone.worst * 1e3, alone.count, alone.over);
  std::printf("  the same unstake in process during the claim, worst %.3f ms (no HTTP: the lock)\n",
              lockWorst * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "claim") {
    claimAtScale();
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "threads") {
    printScaling(scaling());
    return 0;
  }
  const long rss0 = residentBytes();

  // Built as the node builds its state: one budget and one book, and a registry that reserves its
  // payments' room in the token as stakes come in.
  auto node = std::make_unique<vedur::pos::NodeState>();
  Registry* registry = &node->registry;
  vedur::token::Token* token = node->token.get();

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

  node.reset();
  const double referenceSeconds = referenceFillSeconds();
  const double referenceNs = referenceSeconds * 1e9 / static_cast<double>(stakes);

  const Scaling threads = scaling();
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
  printScaling(threads);
  std::printf(
      "  colliding addresses  %7.2fx ordinary (%.0f vs %.0f ns/stake, %zu of %zu bytes each)   "
      "goal <= 1.5   %s\n",
      collidingNs / ordinaryNs, collidingNs, ordinaryNs, kFlood, kFloodLength,
      verdict(collidingNs <= 1.5 * ordinaryNs));
  claimAtScale();
  return 0;
}
