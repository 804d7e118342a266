#include "api/server/metrics_text.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "api/server/buffer_pool.hpp"
#include "support/integer_text.hpp"
#include "support/memory_budget.hpp"

#ifndef VEDUR_VERSION
#define VEDUR_VERSION "unknown"
#endif

namespace vedur::api {

namespace {

class Exposition {
 public:
  // A family's two comment lines; its samples follow.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // One sample; `labels` is empty or `name="value",...` already escaped.
  Exposition& sample(std::string_view name, std::string_view labels = {}) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ");
    return *this;
  }
  void value(uint64_t v) {
    if (v == std::numeric_limits<uint64_t>::max()) {
      out_.append("+Inf\n");
      return;
    }
    appendInteger(out_, v);
    out_.append("\n");
  }
  void value(double v) {
    char digits[32];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr).append("\n");
  }
  // One family of a single sample.
  void single(std::string_view name, std::string_view type, std::string_view help, uint64_t v) {
    family(name, type, help);
    sample(name).value(v);
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void formatMemory(Exposition& e, const NodeFigures& f) {
  e.family("vedur_build_info", "gauge", "The node's version, in the label.");
  e.sample("vedur_build_info", "version=\"" + labelValue(f.version) + "\"").value(uint64_t{1});
  e.family("process_start_time_seconds", "gauge", "When the process started, since the epoch.");
  e.sample("process_start_time_seconds").value(f.startTimeSeconds);
  e.single("vedur_memory_budget_bytes", "gauge",
           "Bytes the node may hold for its state and connections; +Inf when unlimited.",
           f.budgetLimit);
  e.family("vedur_memory_budget_info", "gauge", "Where the budget's limit came from.");
  e.sample("vedur_memory_budget_info", "origin=\"" + labelValue(f.budgetOrigin) + "\"")
      .value(uint64_t{1});
  // Connections count in the budget what they hold, or their reserve when they hold less.
  const uint64_t connectionsCounted = std::max(f.connectionBytes, f.connectionReserved);
  const uint64_t state = f.budgetUsed > connectionsCounted ? f.budgetUsed - connectionsCounted : 0;
  e.family("vedur_memory_used_bytes", "gauge",
           "Bytes counted in the budget, by holder; connections by what they hold now.");
  e.sample("vedur_memory_used_bytes", "holder=\"state\"").value(state);
  e.sample("vedur_memory_used_bytes", "holder=\"connections\"").value(f.connectionBytes);
  e.single("vedur_connection_memory_limit_bytes", "gauge",
           "Bytes connections together may hold: their share of the budget.", f.connectionLimit);
  e.single("vedur_connections_open", "gauge", "Client connections open on the API port.",
           static_cast<uint64_t>(std::max<int64_t>(0, f.openConnections)));
}

void formatServer(Exposition& e, const TallySums& t) {
  e.family("vedur_requests_total", "counter",
           "Replies sent on the API port, by route (other: routing replies and malformed "
           "requests) and status.");
  for (size_t r = 0; r < kRouteSlots; ++r) {
    const auto slot = static_cast<RouteSlot>(r);
    for (size_t s = 0; s < kStatusSlots; ++s) {
      const int status = kFirstStatus + static_cast<int>(s);
      // The routes' successes are always shown, so a rate has a series from the start.
      const bool always = slot != RouteSlot::kOther && status == 200;
      if (t.replies[r][s] == 0 && !always) continue;
      std::string labels = "route=\"" + std::string(routeLabel(slot)) + "\",code=\"";
      appendInteger(labels, status);
      labels.push_back('"');
      e.sample("vedur_requests_total", labels).value(t.replies[r][s]);
    }
  }
  e.single("vedur_connections_evicted_total", "counter",
           "Connections closed to free memory when it ran short.",
           t.event(ServerEvent::kConnectionEvicted));
  e.family("vedur_connections_refused_total", "counter", "Connections closed as they came.");
  e.sample("vedur_connections_refused_total", "reason=\"memory\"")
      .value(t.event(ServerEvent::kConnectionRefusedForMemory));
  e.family("vedur_requests_refused_total", "counter",
           "Requests answered 503 for want of memory, by what needed it.");
  e.sample("vedur_requests_refused_total", "kind=\"request\"")
      .value(t.event(ServerEvent::kRequestRefusedHead));
  e.sample("vedur_requests_refused_total", "kind=\"value\"")
      .value(t.event(ServerEvent::kRequestRefusedValue));
  e.sample("vedur_requests_refused_total", "kind=\"state\"")
      .value(t.event(ServerEvent::kRequestRefusedState));
}

void formatRegistry(Exposition& e, const pos::Registry::Figures& r) {
  e.single("vedur_stakes", "gauge", "Stake records held.", r.stakes);
  e.single("vedur_validators", "gauge", "Validator records held.", r.validators);
  e.single("vedur_delegation_copies", "gauge", "Delegation copies held by validators.",
           r.delegationCopies);
  e.single("vedur_reward_records_total", "counter", "Reward records distributions have made.",
           r.rewardRecords);
  e.single("vedur_reward_records_claimed_total", "counter", "Reward records claimed.",
           r.claimedRecords);
  e.single("vedur_reward_records_held", "gauge", "Reward records waiting to be claimed.",
           r.rewardRecords > r.claimedRecords ? r.rewardRecords - r.claimedRecords : 0);
  e.single("vedur_distributions_total", "counter", "Reward distributions finished.",
           r.distributions);
  e.family("vedur_distribution_duration_seconds", "gauge",
           "How long the last distribution took; 0 before the first.");
  e.sample("vedur_distribution_duration_seconds")
      .value(std::chrono::duration<double>(r.lastDuration).count());
  e.single("vedur_distribution_payments", "gauge", "Reward records the last distribution made.",
           r.lastPayments);
}

}  // namespace

std::string_view nodeVersion() {
  return VEDUR_VERSION;
}

double processStartTime() {
  // Field 22 of the process's stat line is its start in clock ticks after boot. The command name
  // (field 2) may hold spaces, so fields are counted after its ')'. The boot clock places that on
  // the wall clock without /proc/stat, which the packaged unit's sandbox hides.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field;) ++i;
  unsigned long long ticks = 0;
  timespec boot{};
  timespec wall{};
  const long hz = sysconf(_SC_CLK_TCK);
  if (!(fields >> ticks) || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      clock_gettime(CLOCK_REALTIME, &wall) != 0)
    return 0;
  auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(wall) - seconds(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

NodeFigures sampleFigures(const MemoryShare& connections, const pos::Registry& registry,
                          double startTimeSeconds) {
  NodeFigures f;
  f.version = nodeVersion();
  f.startTimeSeconds = startTimeSeconds;
  const MemoryBudget& budget = connections.budget();
  f.budgetLimit = budget.limit() == MemoryBudget::kUnlimited ? std::numeric_limits<uint64_t>::max()
                                                             : budget.limit();
  f.budgetOrigin = budget.origin();
  f.connectionBytes = connections.used();
  f.connectionReserved = connections.reserved();
  f.budgetUsed = budget.used();
  f.connectionLimit = connections.limit() == MemoryBudget::kUnlimited
                          ? std::numeric_limits<uint64_t>::max()
                          : connections.limit();
  f.openConnections = connectionCensus().open();
  f.registry = registry.figures();
  f.tallies = sumTallies();
  return f;
}

std::string formatMetrics(const NodeFigures& figures) {
  Exposition e;
  formatMemory(e, figures);
  formatServer(e, figures.tallies);
  formatRegistry(e, figures.registry);
  return e.take();
}

}  // namespace vedur::api
