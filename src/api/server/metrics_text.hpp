#pragma once

// The node's figures for operators, and their text in the exposition format that metrics
// collectors scrape (version 0.0.4: "# HELP", "# TYPE", then one sample a line). Nothing here
// reads a socket.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/server/server_tally.hpp"
#include "consensus/pos/registry.hpp"

namespace vedur {
class MemoryShare;
}

namespace vedur::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct NodeFigures {
  std::string_view version;
  double startTimeSeconds = 0;  // since the epoch
  uint64_t budgetLimit = 0;     // UINT64_MAX: none
  std::string_view budgetOrigin;
  uint64_t budgetUsed = 0;  // state and connections together
  uint64_t connectionBytes = 0;
  uint64_t connectionReserved = 0;  // taken from the budget whatever connections hold
  uint64_t connectionLimit = 0;
  int64_t openConnections = 0;
  pos::Registry::Figures registry;
  TallySums tallies;
};

// The node's version, as the build names it.
std::string_view nodeVersion();

// When this process started, in seconds since the epoch, as the kernel recorded it; 0 when it
// cannot be read.
double processStartTime();

// Everything a scrape reports, read now. `connections` is the connections' share of the budget.
NodeFigures sampleFigures(const MemoryShare& connections, const pos::Registry& registry,
                          double startTimeSeconds);

std::string formatMetrics(const NodeFigures& figures);

}  // namespace vedur::api
