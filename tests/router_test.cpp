/*
 * Checks request routing in two halves, without a socket or a running server. The first half
 * builds one route table and asks it to decide a list of method and target pairs, comparing the
 * outcome, decoded path, raw query, redirect location and matched route. The second half skips the
 * router: it fills in a decision by hand and checks the status, headers and body written for it.
 * No handler runs in either half.
 */
#include "api/server/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vedur::api {
namespace {

using Outcome = RouteDecision::Outcome;

Handler noop() {
  return [](ResponseWriter&, Request&) -> Awaitable<void> { co_return; };
}

// Routing decisions by method and target: what routing answers itself, and what a handler gets.
TEST(RouterTest, Decisions) {
  // OPTIONS is listed like any other method, so OPTIONS /stake reaches the handler. GET does not
  // imply HEAD: HEAD /claim-rewards is expected to give kMethodNotAllowed.
  Router router({{"/stake", {"POST", "OPTIONS"}, noop()},
                 {"/claim-rewards", {"GET", "OPTIONS"}, noop()},
                 {"/dup", {"GET"}, noop()},
                 {"/dup", {"POST"}, noop()}});
  // Rows are filled by position, so field order matters. A trailing field left out is still
  // compared, as empty, unless the loop skips that outcome.
  struct Case {
    std::string method, target;
    Outcome outcome;
    std::string path = {}, query = {}, location = {};
    std::string routePath = {};
  };
  // The path is expected decoded but not cleaned, while the location is cleaned and encoded again.
  // For /%2e%2E/x%3f the path is "/../x?" and the location "/x%3F"; a bare question mark there
  // would start a query.
  const std::vector<Case> cases = {
      {"OPTIONS", "*", Outcome::kServerOptions},
      {"GET", "*", Outcome::kRedirect, "*", "", "/*"},
      {"OPTIONS", "/*", Outcome::kNotFound, "/*"},
      {"POST", "/stake", Outcome::kHandler, "/stake", "", "", "/stake"},
      {"OPTIONS", "/stake?x", Outcome::kHandler, "/stake", "x", "", "/stake"},
      {"GET", "/claim-rewards?address=a%20b&x", Outcome::kHandler, "/claim-rewards",
       "address=a%20b&x", "", "/claim-rewards"},
      {"GET", "/st%61ke", Outcome::kMethodNotAllowed, "/stake"},
      {"HEAD", "/claim-rewards", Outcome::kMethodNotAllowed, "/claim-rewards"},
      {"post", "/stake", Outcome::kMethodNotAllowed, "/stake"},
      // The first row with the path decides; a later row with the same path is never reached.
      {"POST", "/dup", Outcome::kMethodNotAllowed, "/dup"},
      {"POST", "/Stake", Outcome::kNotFound, "/Stake"},
      {"POST", "/stake/", Outcome::kNotFound, "/stake/"},
      {"POST", "/stake%2F", Outcome::kNotFound, "/stake/"},
      {"POST", "//stake", Outcome::kRedirect, "//stake", "", "/stake"},
      {"GET", "/a/../claim-rewards?address=x", Outcome::kRedirect, "/a/../claim-rewards",
       "address=x", "/claim-rewards?address=x"},
      {"GET", "/a/..?", Outcome::kRedirect, "/a/..", "", "/?"},
      // Only a query reads '+' as a space.
      {"GET", "//a+b%20", Outcome::kRedirect, "//a+b ", "", "/a+b%20"},
      {"GET", "/%2e%2E/x%3f", Outcome::kRedirect, "/../x?", "", "/x%3F"},
      {"GET", "/x//%3f?q=%zz", Outcome::kRedirect, "/x//?", "q=%zz", "/x/%3F?q=%zz"},
      {"GET", "http://h.example/claim-rewards?address=x", Outcome::kHandler, "/claim-rewards",
       "address=x", "", "/claim-rewards"},
      {"GET", "HTTPS://h.example:8080//stake", Outcome::kRedirect, "//stake", "", "/stake"},
      {"GET", "http://h.example", Outcome::kRedirect, "", "", "/"},
      {"GET", "http://h.example?q", Outcome::kRedirect, "", "q", "/?q"},
      {"GET", "/a%zz", Outcome::kBadTarget},
      {"GET", "/ok?%zz", Outcome::kNotFound, "/ok", "%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string decoded;
    RouteDecision d = router.route(c.method, c.target, decoded);
    EXPECT_EQ(d.outcome, c.outcome);
    // For these two outcomes only the outcome itself is checked.
    if (c.outcome == Outcome::kServerOptions || c.outcome == Outcome::kBadTarget) continue;
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.rawQuery, c.query);
    EXPECT_EQ(d.location, c.location);
    // A null route compares as empty, so rows without a routePath, the kMethodNotAllowed ones
    // included, require that no route is handed back.
    EXPECT_EQ(d.route ? d.route->path : "", c.routePath);
  }
}

// The replies routing writes by itself; the server adds Date and framing on the way out.
TEST(RouterTest, RoutingReplies) {
  struct Case {
    Outcome outcome;
    int status;
    std::vector<Header> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Outcome::kServerOptions, 200, {}, ""},
      {Outcome::kRedirect, 301, {{"Location", "/to?q"}}, ""},
      {Outcome::kMethodNotAllowed, 405, {}, ""},
      {Outcome::kNotFound,
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
  };
  for (const Case& c : cases) {
    RouteDecision d;
    d.outcome = c.outcome;
    // Set for every outcome, so the header counts below also show that only a redirect sends it.
    d.location = "/to?q";
    ResponseWriter w;
    writeRoutingReply(d, w);
    EXPECT_EQ(w.status(), c.status);
    // Must stop the test on a mismatch, since the loop indexes both lists by the expected size.
    // Headers are compared in order.
    ASSERT_EQ(w.headers().size(), c.headers.size()) << c.status;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(w.headers()[i].name, c.headers[i].name);
      EXPECT_EQ(w.headers()[i].value, c.headers[i].value);
    }
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace vedur::api
