#include "api/server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "api/server/connection_impl.hpp"
#include "api/server/server_tally.hpp"
#include "support/log.hpp"

namespace vedur::api {

namespace wire {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

SlotPool& connectionSlots() {
  static auto* pool = new SlotPool(sizeof(Connection));
  return *pool;
}

}  // namespace

// The pool's slots are made for this class alone, which nothing derives from.
void* Connection::operator new(size_t) {
  return connectionSlots().allocate();
}

void Connection::operator delete(void* p) {
  connectionSlots().deallocate(p);
}

Connection::Connection(ServerSocket socket, const Router& router, Logger& log, ConnectionRoom& room)
    : socket_(std::move(socket)), router_(router), log_(log), room_(room), parked_(socket_, *this) {
  connectionCensus().opened();
}

Connection::~Connection() {
  // Ended with a request in progress (the server stopping): what it held goes back too.
  if (scratch_) room_.delist(scratch_->progress.place);
  charge_.end();
  room_.share().give(kConnectionCost);
  connectionCensus().closed();
}

namespace {

class WireRequest final : public Request, private MemoryAllowance {
 public:
  WireRequest(Connection& connection, Exchange& exchange, const RequestParser& parser,
              std::string_view requestMethod, const RouteDecision& decision)
      : connection_(connection), exchange_(exchange), parser_(parser) {
    method = requestMethod;
    path = decision.path;
    rawQuery = decision.rawQuery;
    allowedMethods = decision.route->allowedMethods;
    frameFields = decision.route->frameFields;
  }

  std::string_view header(std::string_view name) const override { return parser_.field(name); }
  Awaitable<std::string_view> readBody() override { return connection_.readBody(exchange_); }
  bool clientGone() override {
    if (!exchange_.clientGone) exchange_.clientGone = connection_.clientGone();
    return exchange_.clientGone;
  }
  Awaitable<void> waitForPublication() override { return connection_.waitForPublication(); }
  MemoryAllowance* bodyAllowance() override { return this; }

 private:
  Connection& connection_;
  Exchange& exchange_;
  const RequestParser& parser_;

  bool tryCharge(size_t bytes) override { return connection_.chargeBody(exchange_, bytes); }
  void refund(size_t bytes) override { connection_.refundBody(exchange_, bytes); }
};

}  // namespace

void Connection::start(std::unique_ptr<Connection> self) {
  error_code ec;
  // Reads and writes are tried at once and only wait when the socket says so.
  self->socket_.non_blocking(true, ec);
  // Each parked read then learns from the kernel whether it left the socket empty.
  const int on = 1;
  ::setsockopt(self->socket_.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  // The first read waits for the reactor's news, even when the request is already there: a
  // connection that never sends costs no read.
  if (!ec) park(std::move(self), false);
}

// Hands the connection to its parked read (see ParkedRead::park for what `tryNow` costs).
void Connection::park(std::unique_ptr<Connection> self, bool tryNow) {
  Connection& c = *self;
  // From here the read owns the connection, until its completion runs or is destroyed with the
  // context.
  self.release();
  c.parked_.park(c.socket_, tryNow);
}

// The read that starts a request, in the reactor under its lock for this socket or in the
// public wait's completion. Its buffer is taken from the thread's pool only now, and given back
// when nothing had arrived after all.
ParkedRead::Found Connection::readArrived(ParkedRead& read) noexcept {
  try {
    if (!scratch_ && !takeScratch()) {
      read.setError(asio::error::no_memory);  // left unread, for now
      return ParkedRead::Found::kSome;
    }
    bool emptied = false;
    error_code ec = readNow(&emptied);
    if (ec == asio::error::would_block) {
      giveScratch();
      return ParkedRead::Found::kNothing;
    }
    read.setError(ec);
    return !ec && emptied ? ParkedRead::Found::kAll : ParkedRead::Found::kSome;
  } catch (...) {
    // Out of memory for the buffer: the completion ends the connection and says why.
    read.failure = std::current_exception();
    read.setError(asio::error::no_memory);
    return ParkedRead::Found::kSome;
  }
}

void Connection::resume() {
  wake(std::unique_ptr<Connection>(this));
}

void Connection::abandon() noexcept {
  delete this;
}

void Connection::wake(std::unique_ptr<Connection> self) {
  if (self->parked_.failure) {
    self->logFailure(self->parked_.failure, "connection");
    return;
  }
  if (self->parked_.noRoom()) {
    // Read again once others have made room, at once: the bytes wait in the socket.
    if (self->scratch_) self->giveScratch();
    if (makeRoomFor(self)) park(std::move(self), true);
    return;
  }
  // A read that ended the connection (the client closed or reset it, or the reactor gave up on
  // the socket) gives its buffer back; one that never read has none.
  if (self->parked_.error() || !self->scratch_) {
    if (self->scratch_) self->giveScratch();
    return;
  }
  auto executor = self->socket_.get_executor();
  asio::co_spawn(executor, serve(std::move(self)), asio::detached);
}

Awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  // Resumes at once, on this thread. A spawned coroutine that never switched is ended by a post
  // queued behind every handler ready now, holding its frames until then: after a burst of
  // wake-ups that is a frame set per connection at once, and heap it leaves behind.
  co_await asio::dispatch(kUseAwaitable);
  bool idle = false;
  try {
    idle = co_await self->run();
  } catch (const std::exception& e) {
    self->log_.log({"API server: connection from ", self->client().view(), " failed: ", e.what()});
  } catch (...) {
    self->log_.log(
        {"API server: connection from ", self->client().view(), " failed: unknown exception"});
  }
  if (idle) park(std::move(self), true);
}

// Serves the requests that have arrived, whose first bytes the parked read took. True when the
// connection goes on and waits for more.
Awaitable<bool> Connection::run() {
  room_.wakeIfMissed();
  room_.enlist(scratch_->progress.place);
  for (;;) {
    Ending ending = co_await serveOne();
    // A header block kept in place goes with its request.
    if (scratch_->head.capacity() > 0) scratch_->head = boost::beast::flat_buffer{};
    charge_.lowerTo(bufferBytes(*scratch_));
    // Pipelined requests are served before the buffer goes back, in turns.
    if (ending == Ending::kKeepAlive && scratch_->in.size() > 0 && !evicted()) {
      ++scratch_->progress.turnRequests;
      co_await takeTurnIfDue();
      continue;
    }
    giveScratch();
    if (ending == Ending::kLinger && !evicted()) co_await closeGracefully();
    co_return ending == Ending::kKeepAlive && !evicted();
  }
}

// Lets the other connections on this thread go on once this one has had its turn: it waits
// behind whatever they have ready, and the reactor's news of new bytes.
Awaitable<void> Connection::takeTurnIfDue() {
  const Scratch::Progress& progress = scratch_->progress;
  if (progress.turnRequests < kTurnRequests && progress.turnBytes < kTurnBytes) co_return;
  scratch_->progress.turnRequests = 0;
  scratch_->progress.turnBytes = 0;
  co_await asio::post(socket_.get_executor(), kUseAwaitable);
}

// One request, from its first byte to its reply. Only what a request actually needs suspends:
// a header still arriving, a body left unread, a reply the socket cannot take at once.
Awaitable<Ending> Connection::serveOne() {
  Scratch& s = *scratch_;
  Exchange x;
  RequestPolicy& policy = x.policy;
  s.progress.beginRequest();
  HeaderBlockScan scan;
  HeaderBlockScan::Result block = scan.scan(unparsed(s.in));
  bool noRoom = false;
  if (block.status == HeaderBlockScan::Status::kIncomplete)
    block = co_await gatherHeader(scan, noRoom);
  if (evicted()) co_return Ending::kAbort;
  if (noRoom) co_return co_await refuseNoRoom(x);
  std::optional<HeadResult> parsed;
  HeadVerdict verdict;
  const HeadTaken taken = takeHead(x, block, parsed, verdict);
  if (taken == HeadTaken::kAbort) co_return Ending::kAbort;
  if (taken != HeadTaken::kReady) co_return co_await refuseHead(x, taken, verdict);
  const RequestHead& head = std::get<RequestHead>(*parsed);
  RouteDecision decision = router_.route(head.method, head.target, s.decodedPath);
  verdict = policy.onRoute(decision.outcome);
  if (verdict.action == HeadVerdict::Action::kRefuse) co_return co_await refuse(verdict);
  s.w.reset();
  if (decision.outcome == RouteDecision::Outcome::kHandler) {
    s.progress.routeMethods = decision.route->allowedMethods;
    WireRequest request(*this, x, s.parser, head.method, decision);
    // Run and caught here rather than in a helper coroutine, which would cost every request.
    bool failed = false;
    try {
      co_await decision.route->handler(s.w, request);
    } catch (...) {
      logFailure(std::current_exception());
      failed = true;
    }
    x.bound = 0;  // what the handler bound from the body went with it
    if (std::optional<Ending> ending = policy.afterHandler(failed, x.clientGone)) co_return *ending;
  } else {
    if (decision.outcome == RouteDecision::Outcome::kServerOptions) co_await readServerOptions(x);
    writeRoutingReply(decision, s.w);
  }
  // Planned here, so that a request whose body was read whole costs no coroutine for it.
  const UnreadBodyPlan plan =
      policy.planUnreadBody(s.parser.bodyDone(), s.parser.lengthRemaining());
  if (plan.discard) co_await discardUnreadBody(x, plan.budget);
  // Closed to make room meanwhile: its 503 went out, and a claim it made keeps its records.
  if (evicted()) co_return Ending::kAbort;
  FramedReply reply =
      frameReply(s.w, {head.http11, head.method == "HEAD", policy.closeAfterReply()}, s.out);
  countReply(decision.route, s.w.status());
  // Tried here rather than through a coroutine: a reply the socket takes whole costs none.
  ReplyBuffers buffers(reply);
  error_code ec = startReply(reply, buffers);
  // Each co_await a statement of its own: g++ 12 miscompiles them as the arms of a ?:.
  if (ec == asio::error::would_block && reply.source != nullptr) {
    ec = co_await writeStreamed(reply);
  } else if (ec == asio::error::would_block) {
    ec = co_await writeRest(buffers);
  }
  co_return replyEnded(ec, reply.close);
}

// A head refused as malformed, or one the node has no room for.
Awaitable<Ending> Connection::refuseHead(Exchange& x, HeadTaken taken, const HeadVerdict& verdict) {
  if (taken == HeadTaken::kRefuse) co_return co_await refuse(verdict);
  co_return co_await refuseNoRoom(x);
}

// The gathered header block, charged, parsed and judged, then moved out of the read buffer's
// way; nothing here suspends. kRefuse leaves the refusal in `verdict`.
HeadTaken Connection::takeHead(Exchange& x, const HeaderBlockScan::Result& block,
                               std::optional<HeadResult>& parsed, HeadVerdict& verdict) {
  Scratch& s = *scratch_;
  const bool inPlace = block.status == HeaderBlockScan::Status::kComplete &&
                       RequestPolicy::keepHeadInPlace(block.end);
  if (block.status == HeaderBlockScan::Status::kComplete) {
    const std::string_view bytes = unparsed(s.in).substr(0, block.end);
    if (!tryCharge(RequestParser::headBytes(block.end, block.lines, inPlace)))
      return HeadTaken::kNoRoom;
    parsed = s.parser.parseHead(bytes, inPlace, block);
    charge_.lowerTo(bufferBytes(s));
  }
  verdict = x.policy.onHead(block.status, unparsed(s.in), parsed ? &*parsed : nullptr);
  if (verdict.action == HeadVerdict::Action::kAbort) return HeadTaken::kAbort;
  if (verdict.action == HeadVerdict::Action::kRefuse) return HeadTaken::kRefuse;
  // The path may be decoded into a copy.
  if (!tryCharge(std::get<RequestHead>(*parsed).target.size())) return HeadTaken::kNoRoom;
  if (inPlace) {
    if (!keepHeadInPlace(block.end)) return HeadTaken::kNoRoom;
  } else {
    s.in.consume(block.end);
  }
  return HeadTaken::kReady;
}

// The reply is promised to the client: counted whatever the limits say, so that others see what
// is left. A whole reply goes to the socket at once; would_block when the rest must wait, or
// when a body source writes it piece by piece.
error_code Connection::startReply(const FramedReply& reply, ReplyBuffers& buffers) {
  charge_.raiseAnyway(bufferBytes(*scratch_));
  scratch_->progress.replyStarted = true;
  return reply.source == nullptr ? writeNow(buffers) : error_code(asio::error::would_block);
}

// Whatever the socket made of it, the reply has left: a source that holds something until then
// (a claim's records) lets go now rather than when the buffers are next used.
Ending Connection::replyEnded(error_code ec, bool closes) {
  ResponseWriter& w = scratch_->w;
  if (BodySource* source = w.source()) {
    source->sent();
    w.stream(nullptr);
  }
  return RequestPolicy::afterReply(bool(ec), closes);
}

// Reads until the header block is complete or too large. The whole block is gathered before the
// parser sees it: the size limit then applies to the block as a whole, and the raw lines can be
// checked for folding. kIncomplete means the client went away first.
Awaitable<HeaderBlockScan::Result> Connection::gatherHeader(HeaderBlockScan& scan, bool& noRoom) {
  boost::beast::flat_buffer& in = scratch_->in;
  for (;;) {
    error_code readError = readNow();
    if (readError == asio::error::would_block) readError = co_await fill();
    noRoom = readError == asio::error::no_memory;
    if (readError) co_return HeaderBlockScan::Result{};
    HeaderBlockScan::Result result = scan.scan(unparsed(in));
    if (result.status != HeaderBlockScan::Status::kIncomplete) co_return result;
  }
}

// A handler (or the connection's parked read) failed abruptly: the connection ends without a
// reply, and the log says why.
void Connection::logFailure(std::exception_ptr failure, std::string_view what) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_.log({"API server: ", what, " from ", client().view(), " failed: ", e.what()});
  } catch (...) {
    log_.log({"API server: ", what, " from ", client().view(), " failed: unknown exception"});
  }
}

Awaitable<Ending> Connection::refuse(const HeadVerdict& verdict) {
  const FramedReply reply = refusalReply(verdict.refusal.status, verdict.refusal.detail,
                                         verdict.withoutBody, scratch_->out);
  countReply(nullptr, verdict.refusal.status);
  error_code ec = co_await writeAll(reply);
  co_return RequestPolicy::afterReply(bool(ec), reply.close);
}

// The error frame's 503 for a request the node has no room for, cross-origin headers included,
// with the route's methods when the request line names one; the connection ends after it, and
// what it held is given back as it closes.
Awaitable<Ending> Connection::refuseNoRoom(Exchange& x) {
  x.policy.onNoRoom(unparsed(scratch_->in));
  const FramedReply reply = frameNoRoom(unparsed(scratch_->in), scratch_->progress.routeMethods);
  countReply(nullptr, 503);
  countEvent(ServerEvent::kRequestRefusedHead);
  error_code ec = co_await writeAll(reply);
  co_return RequestPolicy::afterReply(bool(ec), reply.close);
}

// The 503, made into the reply buffer. `bytes` is what was read of the request, from its first
// byte when its head is not whole yet; `methods` the route's, when it is known already.
FramedReply Connection::frameNoRoom(std::string_view bytes, std::string_view methods) {
  Scratch& s = *scratch_;
  RequestPolicy policy;
  const HeadVerdict verdict = policy.onNoRoom(bytes);
  const std::string_view target = RequestPolicy::requestLineTarget(bytes);
  // A long target is not decoded again for want of room: the methods are left out instead.
  if (methods.empty() && !target.empty() && target.size() <= kHeadCopyLimit) {
    const RouteDecision decision =
        router_.route(bytes.substr(0, bytes.find(' ')), target, s.decodedPath);
    if (decision.route != nullptr) methods = decision.route->allowedMethods;
  }
  replyNoRoomOutsideHandler(s.w, methods);
  return frameReply(s.w, {true, verdict.withoutBody, true}, s.out);
}

}  // namespace wire

// The parked read's steps, each the connection's own.
ParkedRead::Found ParkedRead::readArrived(Owner& owner, ParkedRead& read) noexcept {
  return static_cast<wire::Connection&>(owner).readArrived(read);
}

void ParkedRead::resume(Owner& owner) {
  static_cast<wire::Connection&>(owner).resume();
}

void ParkedRead::abandon(Owner& owner) noexcept {
  static_cast<wire::Connection&>(owner).abandon();
}

bool serveConnection(ServerSocket socket, const Router& router, Logger& log, ConnectionRoom& room) {
  try {
    wire::Connection::start(
        std::make_unique<wire::Connection>(std::move(socket), router, log, room));
    return true;
  } catch (const std::exception& e) {
    // Out of memory for one more connection: it is dropped, the others go on.
    log.log(
        {"API server: connection from ", wire::ClientName(socket).view(), " failed: ", e.what()});
    return false;
  }
}

}  // namespace vedur::api
