#pragma once

#include <vector>

#include "api/server/handler.hpp"

namespace vedur::pos {
class Registry;
}

namespace vedur::api {

// The node's route table, in matching order, with handlers bound to `registry`.
std::vector<Route> nodeRoutes(pos::Registry& registry);

}  // namespace vedur::api
