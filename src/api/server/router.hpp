#pragma once

// Routing that happens before any handler runs: the server-wide OPTIONS answer, path
// normalisation with redirects, and exact path and method matching with 404 and 405.

#include <string>
#include <string_view>
#include <vector>

#include "api/server/handler.hpp"

namespace vedur::api {

struct RouteDecision {
  enum class Outcome {
    kServerOptions,     // "OPTIONS *"
    kBadTarget,         // a malformed percent escape: not a routing reply but a malformed request
    kRedirect,          // the path was not in canonical form
    kNotFound,          // no row has the path
    kMethodNotAllowed,  // a row has the path but not the method
    kHandler,           // `route` serves it
  };
  Outcome outcome = Outcome::kNotFound;
  const Route* route = nullptr;
  std::string_view path;      // percent-decoded
  std::string_view rawQuery;  // as sent
  std::string location;       // kRedirect only
};

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

  // `target` is the request target as sent (origin, absolute or asterisk form). `decoded` is the
  // caller's storage for a path that needed decoding; the decision's views point into it or into
  // `target`, so both must outlive the decision.
  RouteDecision route(std::string_view method, std::string_view target, std::string& decoded) const;

 private:
  std::vector<Route> routes_;
};

// Fills in the reply routing gives by itself (every outcome but kHandler and kBadTarget).
void writeRoutingReply(const RouteDecision& decision, ResponseWriter& w);

}  // namespace vedur::api
