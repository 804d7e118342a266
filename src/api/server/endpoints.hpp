#pragma once

#include <vector>

#include "api/server/handler.hpp"

namespace vedur {
class MemoryWatch;
}

namespace vedur::pos {
class Registry;
}

namespace vedur::api {

// The node's route table, in matching order, with handlers bound to `registry`. Refusals for
// want of memory are reported to `watch` when there is one.
std::vector<Route> nodeRoutes(pos::Registry& registry, MemoryWatch* watch = nullptr);

}  // namespace vedur::api
