#include "api/server/endpoints.hpp"

#include "consensus/pos/registry.hpp"

namespace vedur::api {

namespace {
Handler frameOnly(std::string allowed) {
  return [allowed](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (applyResponseFrame(w, r, allowed)) co_return;
    replyError(w, 400, "not implemented yet");
  };
}
}  // namespace

std::vector<Route> nodeRoutes(pos::Registry&) {
  return {
      {"/stake", {"POST", "OPTIONS"}, frameOnly("POST, OPTIONS")},
      {"/unstake", {"POST", "OPTIONS"}, frameOnly("POST, OPTIONS")},
      {"/claim-rewards", {"GET", "OPTIONS"}, frameOnly("GET, OPTIONS")},
  };
}

}  // namespace vedur::api
