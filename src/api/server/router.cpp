/*
 * Turns a method and request target into a RouteDecision, then writes the replies that need no
 * handler. The target passes through fixed stages: scheme and authority off, query split away,
 * path decoded, unclean paths redirected, and only then the table searched, so rows are compared
 * with decoded, clean paths. Each stage may end the routing early with its own outcome, which
 * alone selects what writeRoutingReply does.
 */
#include "api/server/router.hpp"

#include "support/ascii.hpp"
#include "support/path_clean.hpp"
#include "support/percent_decode.hpp"

namespace vedur::api {

namespace {

// For "scheme://authority/path?query" returns the part from the path on; otherwise `target`.
std::string_view stripSchemeAndAuthority(std::string_view target) {
  if (target.empty() || !isLetter(target[0])) return target;
  size_t i = 1;
  while (i < target.size() && (isLetter(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return target;
  size_t pathStart = target.find_first_of("/?", i + 3);
  return pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
}

}  // namespace

RouteDecision Router::route(std::string_view method, std::string_view target,
                            std::string& decoded) const {
  RouteDecision d;
  if (target == "*" && method == "OPTIONS") {
    d.outcome = RouteDecision::Outcome::kServerOptions;
    return d;
  }

  std::string_view rest = stripSchemeAndAuthority(target);
  size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  bool hasQuery = question != std::string_view::npos;
  if (hasQuery) d.rawQuery = rest.substr(question + 1);

  if (rawPath.find('%') == std::string_view::npos) {
    d.path = rawPath;
  } else {
    // Decoding comes after the split at '?', so an escaped "%3F" stays part of the path instead of
    // starting a query.
    if (!percentDecode(rawPath, decoded, PlusSign::Literal)) {
      d.outcome = RouteDecision::Outcome::kBadTarget;
      return d;
    }
    d.path = decoded;
  }

  if (!isCleanPath(d.path)) {
    std::string clean = cleanPath(d.path);
    d.outcome = RouteDecision::Outcome::kRedirect;
    d.location.reserve(clean.size() + d.rawQuery.size() + 8);
    appendEscapedPath(d.location, clean);
    // Tested by flag, not by rawQuery's length, so a bare trailing '?' survives the redirect.
    if (hasQuery) {
      d.location.push_back('?');
      d.location.append(d.rawQuery);
    }
    return d;
  }

  for (const Route& r : routes_) {
    if (r.path != d.path) continue;
    for (const std::string& m : r.methods) {
      if (m == method) {
        d.outcome = RouteDecision::Outcome::kHandler;
        d.route = &r;
        return d;
      }
    }
    // The first row with this path settles the outcome; a later row repeating the path is not
    // consulted for its methods.
    d.outcome = RouteDecision::Outcome::kMethodNotAllowed;
    return d;
  }
  d.outcome = RouteDecision::Outcome::kNotFound;
  return d;
}

void writeRoutingReply(const RouteDecision& decision, ResponseWriter& w) {
  using Outcome = RouteDecision::Outcome;
  switch (decision.outcome) {
    case Outcome::kServerOptions:
      w.setStatus(200);
      break;
    case Outcome::kRedirect:
      w.setStatus(301);
      w.setHeader("Location", decision.location);
      break;
    case Outcome::kMethodNotAllowed:
      w.setStatus(405);
      break;
    case Outcome::kNotFound:
      w.setStatus(404);
      w.setHeader("Content-Type", kPlainText);
      w.setHeader("X-Content-Type-Options", "nosniff");
      w.write("404 page not found\n");
      break;
    // The writer is left untouched for these two.
    case Outcome::kBadTarget:
    case Outcome::kHandler:
      break;
  }
}

}  // namespace vedur::api
