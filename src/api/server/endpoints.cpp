#include "api/server/endpoints.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/server/body_binding.hpp"
#include "api/server/rewards_json.hpp"
#include "api/server/server_tally.hpp"
#include "consensus/pos/registry.hpp"
#include "support/memory_budget.hpp"
#include "support/memory_watch.hpp"
#include "support/query.hpp"

namespace vedur::api {

namespace {

constexpr std::string_view kInvalidBody = "Invalid request body";
// Records counted between turns given to the thread's other connections.
constexpr size_t kMeasureSlice = 8192;

// The three endpoints. Each applies the response frame, decodes its input, makes exactly one
// registry call and turns the result into a reply.
class Endpoints {
 public:
  Endpoints(pos::Registry& registry, MemoryBudget& budget, MemoryWatch* watch)
      : registry_(registry), budget_(budget), watch_(watch) {}

  Awaitable<void> handleStake(ResponseWriter& w, Request& r) {
    if (applyResponseFrame(w, r)) co_return;
    DecodedBody<StakeRequest> body =
        co_await readJsonBody<StakeRequest>(r, {&Endpoints::stakerBound, this});
    if (body.status != DecodeStatus::Done) co_return replyBodyRefused(w, body.status);
    const StakeRequest& stake = body.value;
    Result result =
        registry_.StakeTokens(stake.Address, stake.Target, stake.Amount, stake.StakeType);
    if (!result) co_return replyRegistryError(w, result);
    if (watch_ != nullptr) watch_->fitted();
    replyText(w, "Stake successful");
  }

  Awaitable<void> handleUnstake(ResponseWriter& w, Request& r) {
    if (applyResponseFrame(w, r)) co_return;
    DecodedBody<UnstakeRequest> body = co_await readJsonBody<UnstakeRequest>(r);
    if (body.status != DecodeStatus::Done) co_return replyBodyRefused(w, body.status);
    Result result = registry_.UnstakeTokens(body.value.Address, body.value.Amount);
    if (!result) co_return replyError(w, 400, result.message());
    replyText(w, "Unstake successful");
  }

  Awaitable<void> handleClaimRewards(ResponseWriter& w, Request& r) {
    if (applyResponseFrame(w, r)) co_return;
    std::string address = queryValue(r.rawQuery, "address");
    if (address.empty()) co_return replyError(w, 400, "Address is required");
    std::optional<pos::PendingClaim> claim = registry_.HoldRewards(address);
    while (!claim) {
      // A running distribution is still writing this address's records: the claim waits until
      // it publishes them, without holding a serving thread.
      co_await r.waitForPublication();
      // A client that closed while waiting has given up or cannot read the reply: the records
      // stay for a later claim.
      if (r.clientGone()) co_return;
      claim = registry_.HoldRewards(address);
    }
    if (claim->empty()) co_return replyError(w, 400, pos::kErrNoRewards);
    // Held records leave the ledger once the reply has gone to the socket, whole or cut short
    // by the client, so everything the reply needs is taken now, and a failure of the node's
    // own before then (no room for the reply, a connection closed to make room) lets them go
    // back whole.
    std::unique_ptr<ClaimJson> body = ClaimJson::make(address, budget_);
    if (!body) co_return replyError(w, 503, kErrNoRoom);
    // The records are written from the ledger as the client reads them. Their length is counted
    // first, a slice at a time, for the reply's framing.
    body->attach(std::move(*claim));
    while (!body->measure(kMeasureSlice))
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, kUseAwaitable);
    w.setHeader("Content-Type", "application/json");
    w.setStatus(200);
    w.stream(std::move(body));
  }

 private:
  // A body refused as invalid, or one holding a text longer than the node has room for: that is
  // the node's condition, not a fault in the request, and is answered as a stake refused for
  // want of memory is.
  void replyBodyRefused(ResponseWriter& w, DecodeStatus status) {
    if (status != DecodeStatus::NoRoom) return replyError(w, 400, kInvalidBody);
    countEvent(ServerEvent::kRequestRefusedValue);
    if (watch_ != nullptr)
      watch_->refused("a request whose text value is longer than the room left");
    replyNoRoom(w);
  }

  // A registry error's reply. A stake refused for want of memory is the node's condition, not a
  // fault in the request: 503, which proxies and clients already treat as "not now", so that it
  // is never mistaken for a rule the client broke.
  void replyRegistryError(ResponseWriter& w, const Result& result) {
    if (!result.isNoRoom()) return replyError(w, 400, result.message());
    countEvent(ServerEvent::kRequestRefusedState);
    if (watch_ != nullptr) watch_->refused("stakes that need new state");
    replyError(w, 503, result.message());
  }

  // A new staker's place in the address book is most often on a line another core wrote last:
  // fetched while the rest of the body is read, it costs the stake less of that wait.
  static void stakerBound(void* self, const FieldBinding& field, std::string_view text) {
    if (field.key == "address") static_cast<Endpoints*>(self)->registry_.expectStaker(text);
  }

  pos::Registry& registry_;
  MemoryBudget& budget_;
  MemoryWatch* watch_;
};

}  // namespace

std::vector<Route> nodeRoutes(pos::Registry& registry, MemoryBudget& budget, MemoryWatch* watch) {
  // Shared by the handlers for as long as the route table (and any copy of it) lives.
  auto endpoints = std::make_shared<Endpoints>(registry, budget, watch);
  return {
      {"/stake",
       {"POST", "OPTIONS"},
       [endpoints](ResponseWriter& w, Request& r) { return endpoints->handleStake(w, r); }},
      {"/unstake",
       {"POST", "OPTIONS"},
       [endpoints](ResponseWriter& w, Request& r) { return endpoints->handleUnstake(w, r); }},
      {"/claim-rewards",
       {"GET", "OPTIONS"},
       [endpoints](ResponseWriter& w, Request& r) { return endpoints->handleClaimRewards(w, r); }},
  };
}

}  // namespace vedur::api
