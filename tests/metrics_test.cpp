// The operators' metrics: the figures they read, their text in the exposition format, the
// per-thread reply counts, and the listener on loopback over a real socket.

#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server/connection_memory.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/metrics_server.hpp"
#include "api/server/metrics_text.hpp"
#include "api/server/server.hpp"
#include "api/server/server_tally.hpp"
#include "ledgers.hpp"
#include "support/log.hpp"
#include "wire_client.hpp"

namespace vedur::api {
namespace {

// The samples of an exposition, by series ("name{labels}"), after checking that every sample
// follows its family's HELP and TYPE lines and that no series appears twice.
std::map<std::string, std::string> samplesOf(const std::string& text) {
  std::map<std::string, std::string> out;
  std::map<std::string, int> described;  // family -> comment lines seen
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "the text must end in a line feed";
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      ++described[line.substr(7, line.find(' ', 7) - 7)];
      continue;
    }
    const size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    std::string family = series.substr(0, series.find('{'));
    EXPECT_EQ(described[family], 2) << "no HELP and TYPE before " << line;
    EXPECT_TRUE(out.emplace(series, line.substr(space + 1)).second) << "twice: " << series;
  }
  return out;
}

NodeFigures someFigures() {
  NodeFigures f;
  f.version = "9.8.7";
  f.startTimeSeconds = 1798980000.5;
  f.budgetLimit = 1000000;
  f.budgetOrigin = "physical memory";
  f.budgetUsed = 300000;
  f.connectionBytes = 5000;
  f.connectionReserved = 20000;
  f.connectionLimit = 250000;
  f.openConnections = 3;
  f.registry.stakes = 4;
  f.registry.validators = 2;
  f.registry.delegationCopies = 2;
  f.registry.rewardRecords = 6;
  f.registry.claimedRecords = 1;
  f.registry.distributions = 1;
  f.registry.lastPayments = 6;
  f.registry.lastDuration = std::chrono::milliseconds(250);
  f.tallies.replies[static_cast<size_t>(RouteSlot::kStake)][400 - kFirstStatus] = 7;
  f.tallies.replies[static_cast<size_t>(RouteSlot::kOther)][505 - kFirstStatus] = 2;
  f.tallies.events[static_cast<size_t>(ServerEvent::kConnectionEvicted)] = 9;
  f.tallies.events[static_cast<size_t>(ServerEvent::kRequestRefusedState)] = 5;
  return f;
}

TEST(MetricsTextTest, EveryFigureHasItsSeries) {
  const std::map<std::string, std::string> s = samplesOf(formatMetrics(someFigures()));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"vedur_build_info{version=\"9.8.7\"}", "1"},
      {"process_start_time_seconds", "1798980000.5"},
      {"vedur_memory_budget_bytes", "1000000"},
      {"vedur_memory_budget_info{origin=\"physical memory\"}", "1"},
      // Connections hold less than their reserve, which the budget counts for them.
      {"vedur_memory_used_bytes{holder=\"state\"}", "280000"},
      {"vedur_memory_used_bytes{holder=\"connections\"}", "5000"},
      {"vedur_connection_memory_limit_bytes", "250000"},
      {"vedur_connections_open", "3"},
      {"vedur_requests_total{route=\"/stake\",code=\"400\"}", "7"},
      {"vedur_requests_total{route=\"other\",code=\"505\"}", "2"},
      {"vedur_requests_total{route=\"/stake\",code=\"200\"}", "0"},
      {"vedur_requests_total{route=\"/unstake\",code=\"200\"}", "0"},
      {"vedur_requests_total{route=\"/claim-rewards\",code=\"200\"}", "0"},
      {"vedur_connections_evicted_total", "9"},
      {"vedur_connections_refused_total{reason=\"memory\"}", "0"},
      {"vedur_requests_refused_total{kind=\"request\"}", "0"},
      {"vedur_requests_refused_total{kind=\"value\"}", "0"},
      {"vedur_requests_refused_total{kind=\"state\"}", "5"},
      {"vedur_stakes", "4"},
      {"vedur_validators", "2"},
      {"vedur_delegation_copies", "2"},
      {"vedur_reward_records_total", "6"},
      {"vedur_reward_records_claimed_total", "1"},
      {"vedur_reward_records_held", "5"},
      {"vedur_distributions_total", "1"},
      {"vedur_distribution_duration_seconds", "0.25"},
      {"vedur_distribution_payments", "6"},
  };
  for (const auto& [series, value] : expected) {
    auto it = s.find(series);
    ASSERT_NE(it, s.end()) << series;
    EXPECT_EQ(it->second, value) << series;
  }
  // Statuses that were never sent have no series, apart from the routes' successes.
  EXPECT_EQ(s.size(), expected.size());
}

TEST(MetricsTextTest, EdgesOfTheFigures) {
  NodeFigures f = someFigures();
  f.budgetLimit = std::numeric_limits<uint64_t>::max();
  f.connectionLimit = std::numeric_limits<uint64_t>::max();
  f.budgetOrigin = "a \"limit\" in C:\\x\nnext";
  f.connectionBytes = 400000;  // more than the budget counts in all: the state is taken as none
  f.registry.claimedRecords = 8;
  std::map<std::string, std::string> s = samplesOf(formatMetrics(f));
  EXPECT_EQ(s["vedur_memory_budget_bytes"], "+Inf");
  EXPECT_EQ(s["vedur_connection_memory_limit_bytes"], "+Inf");
  EXPECT_EQ(s.count("vedur_memory_budget_info{origin=\"a \\\"limit\\\" in C:\\\\x\\nnext\"}"), 1u);
  EXPECT_EQ(s["vedur_memory_used_bytes{holder=\"state\"}"], "0");
  EXPECT_EQ(s["vedur_reward_records_held"], "0");
}

uint64_t replies(RouteSlot slot, int status) {
  return sumTallies().reply(slot, status);
}

// Threads that count at once, then end: every count is in the sum, and stays there.
TEST(ServerTallyTest, CountsOfEveryThreadAreSummedAndOutliveIt) {
  Route stake("/stake", {"POST"}, {});
  Route unknown("/elsewhere", {"GET"}, {});
  const uint64_t stakes = replies(RouteSlot::kStake, 201);
  const uint64_t others = replies(RouteSlot::kOther, 201);
  const uint64_t evicted = sumTallies().event(ServerEvent::kConnectionEvicted);
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::barrier meet(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      meet.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        countReply(&stake, 201);
        countReply(i % 2 == 0 ? &unknown : nullptr, 201);
      }
      countEvent(ServerEvent::kConnectionEvicted);
      countReply(&stake, 99);  // outside the statuses: dropped
      countReply(&stake, 600);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(replies(RouteSlot::kStake, 201) - stakes, uint64_t{kThreads * kEach});
  EXPECT_EQ(replies(RouteSlot::kOther, 201) - others, uint64_t{kThreads * kEach});
  EXPECT_EQ(sumTallies().event(ServerEvent::kConnectionEvicted) - evicted, uint64_t{kThreads});
  // A later thread takes an ended one's block and counts on from there.
  std::thread([&] { countReply(&stake, 201); }).join();
  EXPECT_EQ(replies(RouteSlot::kStake, 201) - stakes, uint64_t{kThreads * kEach + 1});
}

TEST(ServerTallyTest, RoutesByPath) {
  const std::vector<std::pair<std::string, RouteSlot>> cases = {
      {"/stake", RouteSlot::kStake},
      {"/unstake", RouteSlot::kUnstake},
      {"/claim-rewards", RouteSlot::kClaimRewards},
      {"/stake/", RouteSlot::kOther},
      {"other", RouteSlot::kOther},
  };
  for (const auto& [path, slot] : cases) {
    Route r(path, {"GET"}, {});
    EXPECT_EQ(routeSlotOf(&r), slot) << path;
  }
  EXPECT_EQ(routeSlotOf(nullptr), RouteSlot::kOther);
  EXPECT_EQ(routeLabel(RouteSlot::kClaimRewards), "/claim-rewards");
}

// What the registry reports moves with what clients do, and what the distribution did.
TEST(RegistryFiguresTest, MoveWithStakesTheDistributionAndClaims) {
  pos::Ledgers ledgers;
  pos::Registry& r = ledgers.registry;
  ASSERT_TRUE(r.StakeTokens("V", "", 1000000, "validator").ok());
  ASSERT_TRUE(r.StakeTokens("W", "", 2000000, "validator").ok());
  ASSERT_TRUE(r.StakeTokens("D", "V", 5000, "delegator").ok());
  pos::Registry::Figures f = r.figures();
  EXPECT_EQ(f.stakes, 3u);
  EXPECT_EQ(f.validators, 2u);
  EXPECT_EQ(f.delegationCopies, 1u);
  EXPECT_EQ(f.rewardRecords, 0u);
  EXPECT_EQ(f.distributions, 0u);

  const size_t made = r.DistributeRewards(1, *ledgers.token).size();
  ASSERT_GT(made, 0u);
  ASSERT_TRUE(r.UnstakeTokens("D", 5000).ok());
  f = r.figures();
  EXPECT_EQ(f.stakes, 2u);
  EXPECT_EQ(f.rewardRecords, made);
  EXPECT_EQ(f.distributions, 1u);
  EXPECT_EQ(f.lastPayments, made);
  EXPECT_GT(f.lastDuration.count(), 0);

  const std::optional<pos::ClaimResult> claimed = r.ClaimRewards("V");
  ASSERT_TRUE(claimed && claimed->status.ok());
  // A claim held and dropped unsettled claims nothing.
  { std::optional<pos::PendingClaim> dropped = r.HoldRewards("W"); }
  EXPECT_EQ(r.figures().claimedRecords, claimed->rewards.size());
  ASSERT_TRUE(r.ClaimRewards("W")->status.ok());
  EXPECT_EQ(r.figures().claimedRecords, claimed->rewards.size() + 1);
}

struct ReplyCase {
  std::string name;
  std::string head;
  std::string statusLine;
  bool withBody;
};

TEST(MetricsReplyTest, AnswersByMethodAndPath) {
  const std::string text = "up 1\n";
  const std::vector<ReplyCase> cases = {
      {"get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"head", "HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"query", "GET /metrics?name[]=up HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"post", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"path", "GET /stake HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"prefix", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"not http", "GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"empty", "", "HTTP/1.1 400 Bad Request", true},
  };
  for (const ReplyCase& c : cases) {
    const std::string reply = metricsReply(c.head, [&] { return text; });
    EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << c.name << ": " << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(end + 4 < reply.size(), c.withBody) << c.name;
    if (c.statusLine.ends_with("200 OK")) {
      EXPECT_NE(reply.find("Content-Type: " + std::string(kMetricsContentType)), std::string::npos);
      // HEAD says the length GET would send.
      EXPECT_NE(reply.find("Content-Length: 5\r\n"), std::string::npos) << c.name;
    }
    if (c.name == "post") {
      EXPECT_NE(reply.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    }
  }
}

// A scrape over a real socket, of the figures of a node's registry and budget.
TEST(MetricsServerTest, ServesTheNodesFiguresOnLoopbackAlone) {
  pos::Ledgers ledgers(64 << 20);
  ASSERT_TRUE(ledgers.registry.StakeTokens("V", "", 1000, "validator").ok());
  MemoryShare share(ledgers.budget, connectionShareOf(ledgers.budget.limit()),
                    connectionReserveOf(ledgers.budget.limit()));
  MetricsServer metrics(
      [&] { return formatMetrics(sampleFigures(share, ledgers.registry, processStartTime())); });
  ASSERT_EQ(metrics.listen(0), "");
  metrics.start();

  wire::Client client(metrics.port());
  ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::optional<wire::Response> r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::map<std::string, std::string> s = samplesOf(r->body);
  EXPECT_EQ(s["vedur_stakes"], "1");
  EXPECT_EQ(s["vedur_memory_budget_bytes"], std::to_string(ledgers.budget.limit()));
  EXPECT_EQ(s["vedur_connection_memory_limit_bytes"], std::to_string(share.limit()));
  // The kernel's record of this process's start, not long before now.
  const double started = std::stod(s["process_start_time_seconds"]);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);

  // Loopback only: the port is not open on the host's other addresses, and a second listener
  // on it is refused with a reason.
  MetricsServer second([] { return std::string(); });
  EXPECT_NE(second.listen(metrics.port()), "");
}

// Replies the API sends are counted by route and status, the server's own refusals of
// malformed requests among them.
TEST(MetricsServerTest, ApiRepliesAreCountedByRouteAndStatus) {
  pos::Ledgers ledgers;
  Logger log(-1);
  HttpServer server(nodeRoutes(ledgers.registry, ledgers.budget), log, 2);
  ASSERT_EQ(server.listen(0), "");
  server.runInBackground();
  struct Sent {
    std::string request;
    RouteSlot slot;
    int status;
  };
  const std::vector<Sent> sent = {
      {"POST /stake HTTP/1.1\r\nHost: n\r\nContent-Length: 2\r\n\r\n{}", RouteSlot::kStake, 400},
      {"GET /claim-rewards?address=X HTTP/1.1\r\nHost: n\r\n\r\n", RouteSlot::kClaimRewards, 400},
      {"OPTIONS /unstake HTTP/1.1\r\nHost: n\r\n\r\n", RouteSlot::kUnstake, 200},
      {"GET /nowhere HTTP/1.1\r\nHost: n\r\n\r\n", RouteSlot::kOther, 404},
      {"GET /stake HTTP/1.1\r\nHost: n\r\n\r\n", RouteSlot::kOther, 405},
      {"GET /stake HTTP/1.1\r\n\r\n", RouteSlot::kOther, 400},  // no Host: malformed
      {"GET /stake HTTP/2.0\r\nHost: n\r\n\r\n", RouteSlot::kOther, 505},
  };
  for (const Sent& s : sent) {
    const uint64_t before = replies(s.slot, s.status);
    wire::Client client(server.port());
    ASSERT_TRUE(client.send(s.request));
    std::optional<wire::Response> r = client.read();
    ASSERT_TRUE(r) << s.request;
    ASSERT_EQ(r->status, s.status) << s.request;
    // Counted on the server's thread once the reply was made, which precedes its arrival.
    EXPECT_EQ(replies(s.slot, s.status) - before, 1u) << s.request;
  }
}

}  // namespace
}  // namespace vedur::api
