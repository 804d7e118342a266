#pragma once

#include <vector>

#include "api/server/handler.hpp"

namespace vedur {
class MemoryBudget;
class MemoryWatch;
}  // namespace vedur

namespace vedur::pos {
class Registry;
}

namespace vedur::api {

// The node's route table, in matching order, with handlers bound to `registry`. A claim's reply
// counts what it holds in `budget`, the state's. Refusals for want of memory are reported to
// `watch` when there is one.
std::vector<Route> nodeRoutes(pos::Registry& registry, MemoryBudget& budget,
                              MemoryWatch* watch = nullptr);

}  // namespace vedur::api
