#include "api/server/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/version.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "api/server/buffer_pool.hpp"
#include "api/server/connection_memory.hpp"
#include "api/server/handler.hpp"
#include "api/server/reply.hpp"
#include "api/server/request_parser.hpp"
#include "api/server/request_policy.hpp"
#include "api/server/router.hpp"
#include "api/server/server.hpp"
#include "api/server/server_tally.hpp"
#include "support/log.hpp"
#include "support/memory_watch.hpp"

namespace vedur::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A connection whose client keeps its pipeline full, or streams a long body or reply as fast as
// the node takes it, never has to wait for the socket, and would keep its thread from every
// other connection on it. It lets them go on after this many requests or bytes, whichever comes
// first; between turns it waits behind whatever the others have ready. (Measured on one CPU:
// 300,000 pipelined re-stakes took the same time, within the noise, in turns of 1, 4, 16, 64 or
// none; in turns of 16, a client connecting meanwhile waited 0.6 ms at the median and 7 ms at
// worst, against 0.8 s without turns.)
constexpr unsigned kTurnRequests = 16;
constexpr size_t kTurnBytes = 65536;
// What the kernel holds for a reply the client does not read: up to the send buffer the node
// asks for. Charged while a write waits for the client, so that connections that leave their
// replies unread count for what they make the machine hold.
constexpr size_t kWaitingWriteCost = kSendBufferBytes;

// A parked connection's read is an operation of the I/O library's reactor, made here rather than
// through async_read_some, because only so can it cost no system call to start. The library
// registers every socket once, edge-triggered, and starts a read without a system call only when
// the last read on the socket said it had emptied it, and no readiness has come since; in this
// version a stream read says so only at the end of the stream, so every async_read_some tries a
// recv first and async_wait re-arms the socket with epoll_ctl. This read asks the kernel whether
// it left the socket empty (its end included) and, when it did, says so: whatever arrives later
// raises a new edge, and the wait after a request that one read took whole costs nothing.
// Written against the reactor of this version (epoll_reactor::start_op and
// descriptor_state::perform_io, which call perform() and honour done_and_exhausted); check both
// before moving to another.
static_assert(BOOST_ASIO_VERSION == 102600,
              "the parked read is written against the reactor of Asio 1.26 (Boost 1.81)");
using Reactor = asio::detail::reactor;
static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>,
              "the parked read relies on the edge-triggered epoll reactor");

// The socket's record in the reactor, which the socket keeps to itself.
struct SocketAccess : ServerSocket {
  static auto& implementation(ServerSocket& socket) {
    return (socket.*&SocketAccess::impl_).get_implementation();
  }
};

// The client's address and port for a log line, made without allocating, so that a failure
// for want of memory can still be reported.
class ClientName {
 public:
  explicit ClientName(const ServerSocket& socket) noexcept {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    char* out = text_;
    char* const end = text_ + sizeof text_;
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      if (::inet_ntop(AF_INET, bytes.data(), out, static_cast<socklen_t>(end - out)) == nullptr)
        return;
      out += std::strlen(out);
    } else {
      const auto bytes = address.to_v6().to_bytes();
      *out++ = '[';
      if (::inet_ntop(AF_INET6, bytes.data(), out, static_cast<socklen_t>(end - out)) == nullptr)
        return;
      out += std::strlen(out);
      *out++ = ']';
    }
    *out++ = ':';
    auto [last, fault] = std::to_chars(out, end, endpoint.port());
    if (fault != std::errc{}) return;
    size_ = static_cast<size_t>(last - text_);
  }

  std::string_view view() const noexcept {
    return size_ == 0 ? std::string_view("an unknown client") : std::string_view(text_, size_);
  }

 private:
  char text_[INET6_ADDRSTRLEN + 16];
  size_t size_ = 0;
};

// A reply's parts as the socket takes them: what remains after each partial write.
class ReplyBuffers {
 public:
  explicit ReplyBuffers(const FramedReply& reply) {
    for (std::string_view part : {reply.head, reply.body, reply.tail}) {
      if (!part.empty()) parts_[count_++] = asio::buffer(part);
    }
  }

  std::span<const asio::const_buffer> rest() const {
    return {parts_.data() + first_, count_ - first_};
  }

  void advance(size_t written) {
    while (first_ < count_ && written >= parts_[first_].size()) {
      written -= parts_[first_].size();
      ++first_;
    }
    if (first_ < count_) parts_[first_] += written;
  }

 private:
  std::array<asio::const_buffer, 3> parts_;
  size_t count_ = 0, first_ = 0;
};

// One request's progress, made fresh for each request.
struct Exchange {
  RequestPolicy policy;
  // The handler found the client gone: there is no one to reply to.
  bool clientGone = false;
  // Bytes held for the request outside the connection's buffers: text bound from its body.
  size_t held = 0;
};

// What a refusal for want of memory says it refused, for the operator's log.
constexpr std::string_view kRefusedGrowth = "a request whose head or body grows past the room left";
constexpr std::string_view kRefusedConnection =
    "connections whose next request the connections' share cannot hold";
constexpr std::string_view kEvicted =
    "the requests in progress that hold most, closing their connections to make room";

class Connection;

// The read a parked connection waits in. It lives inside the connection and owns it while it
// waits: the reactor runs perform() when the socket is readable (or at once, when the last read
// did not empty it), and the completion starts the request's coroutine with what it read.
class ParkedRead final : public asio::detail::reactor_op {
 public:
  explicit ParkedRead(Connection& owner)
      : reactor_op(error_code{}, &ParkedRead::perform, &ParkedRead::complete), owner_(owner) {}

  // Made ready for one more wait.
  void rearm() {
    ec_ = error_code{};
    bytes_transferred_ = 0;
    failure_ = nullptr;
  }

  // The request could not be charged, or its buffer could not grow: the completion makes room
  // or ends the connection.
  bool noRoom() const { return !failure_ && ec_ == asio::error::no_memory; }

  std::exception_ptr failure_;  // what stopped the read other than the socket

 private:
  static status perform(reactor_op* base);
  static void complete(void* owner, asio::detail::scheduler_operation* base, const error_code&,
                       size_t);

  Connection& owner_;
};

// A connection is served by a coroutine only while a request is in progress. Between requests
// it is parked: its read waits in the reactor, owning it, and nothing else, so an idle connection
// costs its own slot and the I/O library's record of the socket. Bytes are read only once they
// have arrived, into a buffer borrowed for the request at that moment.
//
// Its fixed cost was charged before it was made; a request in progress is charged what its
// buffers hold, and the connection is on its room's list meanwhile, where the room may close it
// to make room for others (evict()).
class Connection final {
 public:
  Connection(ServerSocket socket, const Router& router, Logger& log, ConnectionRoom& room)
      : socket_(std::move(socket)),
        router_(router),
        log_(log),
        room_(room),
        reactor_(asio::use_service<Reactor>(socket_.get_executor().context())),
        parked_(*this) {
    connectionCensus().opened();
  }
  ~Connection() {
    // Ended with a request in progress (the server stopping): what it held goes back too.
    if (scratch_) room_.delist(scratch_->progress.place);
    charge_.end();
    room_.share().give(kConnectionCost);
    connectionCensus().closed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* p);

  static void start(std::unique_ptr<Connection> self);
  asio::awaitable<std::string_view> readBody(Exchange& x);
  bool clientGone();
  bool holdBody(Exchange& x, size_t bytes);
  void releaseBody(Exchange& x, size_t bytes);
  asio::awaitable<void> waitForPublication();

  ClientName client() const noexcept { return ClientName(socket_); }

  void evict();
  bool evicted() const { return charge_.forgiven(); }

 private:
  friend class ParkedRead;
  static void park(std::unique_ptr<Connection> self, bool tryNow);
  ParkedRead::status readParked();
  static void wake(std::unique_ptr<Connection> self);
  static asio::awaitable<void> serve(std::unique_ptr<Connection> self);
  asio::awaitable<bool> run();
  asio::awaitable<Ending> serveOne();
  asio::awaitable<HeaderBlockScan::Result> gatherHeader(HeaderBlockScan& scan, bool& noRoom);
  void logFailure(std::exception_ptr failure, std::string_view what = "request");
  asio::awaitable<void> readServerOptions(Exchange& x);
  asio::awaitable<void> discardUnreadBody(Exchange& x, uint64_t budget);
  asio::awaitable<Ending> refuse(const HeadVerdict& verdict);
  asio::awaitable<Ending> refuseNoRoom(Exchange& x);
  bool tryHold(size_t more);
  bool keepHeadInPlace(size_t end);
  bool takeScratch();
  void giveScratch();
  static bool makeRoomFor(std::unique_ptr<Connection>& self);
  FramedReply frameNoRoom(std::string_view bytes, std::string_view methods);
  asio::awaitable<void> takeTurnIfDue();
  asio::awaitable<std::string_view> readPiece(Exchange& x);
  error_code readNow(bool* emptied = nullptr);
  size_t receiveCounting(asio::mutable_buffer into, error_code& ec, bool& emptied);
  asio::awaitable<error_code> fill();
  error_code writeNow(ReplyBuffers& buffers);
  asio::awaitable<error_code> writeRest(ReplyBuffers& buffers);
  asio::awaitable<error_code> writeAll(const FramedReply& reply);
  asio::awaitable<error_code> writeStreamed(const FramedReply& reply);
  asio::awaitable<void> drainUntilEof();
  asio::awaitable<void> closeGracefully();

  ServerSocket socket_;
  const Router& router_;
  Logger& log_;
  ConnectionRoom& room_;              // of the thread it is served on
  std::unique_ptr<Scratch> scratch_;  // only while a request is in progress
  RequestCharge charge_;              // what scratch_ holds, in the connections' share
  Reactor& reactor_;                  // of the context the socket belongs to
  ParkedRead parked_;                 // in the reactor, owning the connection, while parked
};

SlotPool& connectionSlots() {
  static auto* pool = new SlotPool(sizeof(Connection));
  return *pool;
}

// The pool's slots are made for this class alone, which nothing derives from.
void* Connection::operator new(size_t) {
  return connectionSlots().allocate();
}

void Connection::operator delete(void* p) {
  connectionSlots().deallocate(p);
}

class WireRequest final : public Request, private MemoryAllowance {
 public:
  WireRequest(Connection& connection, Exchange& exchange, const RequestParser& parser,
              std::string_view requestMethod, const RouteDecision& decision)
      : connection_(connection), exchange_(exchange), parser_(parser) {
    method = requestMethod;
    path = decision.path;
    rawQuery = decision.rawQuery;
    allowedMethods = decision.route->allowedMethods;
  }

  std::string_view header(std::string_view name) const override { return parser_.field(name); }
  asio::awaitable<std::string_view> readBody() override { return connection_.readBody(exchange_); }
  bool clientGone() override {
    if (!exchange_.clientGone) exchange_.clientGone = connection_.clientGone();
    return exchange_.clientGone;
  }
  asio::awaitable<void> waitForPublication() override { return connection_.waitForPublication(); }
  MemoryAllowance* bodyAllowance() override { return this; }

 private:
  Connection& connection_;
  Exchange& exchange_;
  const RequestParser& parser_;

  bool tryHold(size_t bytes) override { return connection_.holdBody(exchange_, bytes); }
  void release(size_t bytes) override { connection_.releaseBody(exchange_, bytes); }
};

void Connection::start(std::unique_ptr<Connection> self) {
  error_code ec;
  // Reads and writes are tried at once and only wait when the socket says so.
  self->socket_.non_blocking(true, ec);
  // Each parked read then learns from the kernel whether it left the socket empty.
  const int on = 1;
  ::setsockopt(self->socket_.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  // Started on the accepting thread: the first read is left to the connection's own thread,
  // where its buffer belongs, even when the request is already there.
  if (!ec) park(std::move(self), false);
}

// Hands the connection to its parked read. With `tryNow`, the reactor reads at once only when
// the last read may have left bytes behind or readiness came since (one read here, and the
// completion queued when it found some); otherwise the read waits for the socket's next edge and
// starting it costs no system call. Without it, the reactor re-arms the socket instead (one
// epoll_ctl) and reads nothing on this thread.
void Connection::park(std::unique_ptr<Connection> self, bool tryNow) {
  Connection& c = *self;
  auto& socket = SocketAccess::implementation(c.socket_);
  c.parked_.rearm();
  // From here the read owns the connection, until its completion runs or is destroyed with the
  // context.
  self.release();
  c.reactor_.start_op(Reactor::read_op, socket.socket_, socket.reactor_data_, &c.parked_, false,
                      tryNow);
}

// In the reactor, under its lock for this socket: the read that starts a request. Its buffer is
// taken from the thread's pool only now, and given back when nothing had arrived after all.
ParkedRead::status Connection::readParked() {
  try {
    if (!scratch_ && !takeScratch()) {
      parked_.ec_ = asio::error::no_memory;  // left unread, for now
      return ParkedRead::done;
    }
    bool emptied = false;
    error_code ec = readNow(&emptied);
    if (ec == asio::error::would_block) {
      giveScratch();
      return ParkedRead::not_done;
    }
    parked_.ec_ = ec;
    // Emptied: the reactor starts the next read without trying the socket first.
    return !ec && emptied ? ParkedRead::done_and_exhausted : ParkedRead::done;
  } catch (...) {
    // Out of memory for the buffer: the completion ends the connection and says why.
    parked_.failure_ = std::current_exception();
    parked_.ec_ = asio::error::no_memory;
    return ParkedRead::done;
  }
}

ParkedRead::status ParkedRead::perform(reactor_op* base) {
  return static_cast<ParkedRead*>(base)->owner_.readParked();
}

// Runs right after perform() for the socket that became readable, or later for a read that
// found its bytes when it started. Without an owner, the context is being destroyed and the
// connection goes with it.
void ParkedRead::complete(void* owner, asio::detail::scheduler_operation* base, const error_code&,
                          size_t) {
  auto& read = *static_cast<ParkedRead*>(base);
  std::unique_ptr<Connection> self(&read.owner_);
  if (owner == nullptr) return;
  Connection::wake(std::move(self));
}

void Connection::wake(std::unique_ptr<Connection> self) {
  if (self->parked_.failure_) {
    self->logFailure(self->parked_.failure_, "connection");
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
  if (self->parked_.ec_ || !self->scratch_) {
    if (self->scratch_) self->giveScratch();
    return;
  }
  auto executor = self->socket_.get_executor();
  asio::co_spawn(executor, serve(std::move(self)), asio::detached);
}

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  // Resumes at once, on this thread. A spawned coroutine that never switched is ended by a post
  // queued behind every handler ready now, holding its frames until then: after a burst of
  // wake-ups that is a frame set per connection at once, and heap it leaves behind.
  co_await asio::dispatch(asio::use_awaitable);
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
asio::awaitable<bool> Connection::run() {
  room_.wakeIfMissed();
  room_.enlist(scratch_->progress.place);
  for (;;) {
    Ending ending = co_await serveOne();
    // A header block kept in place goes with its request.
    if (scratch_->head.capacity() > 0) scratch_->head = boost::beast::flat_buffer{};
    charge_.lowerTo(heldBytes(*scratch_));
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
asio::awaitable<void> Connection::takeTurnIfDue() {
  const Scratch::Progress& progress = scratch_->progress;
  if (progress.turnRequests < kTurnRequests && progress.turnBytes < kTurnBytes) co_return;
  scratch_->progress.turnRequests = 0;
  scratch_->progress.turnBytes = 0;
  co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

bool Connection::takeScratch() {
  scratch_ = ScratchPool::take();
  Scratch::Progress& progress = scratch_->progress;
  progress = Scratch::Progress{};
  progress.place.owner = this;
  progress.place.chargedOf = [](const void* c) {
    return static_cast<const Connection*>(c)->charge_.charged();
  };
  progress.place.evictOwner = [](void* c) { static_cast<Connection*>(c)->evict(); };
  if (charge_.begin(room_.share(), heldBytes(*scratch_))) return true;
  ScratchPool::give(std::move(scratch_));
  return false;
}

void Connection::giveScratch() {
  room_.delist(scratch_->progress.place);
  ScratchPool::give(std::move(scratch_));
  charge_.end();
}

// A parked connection whose next request the room cannot charge: the connections charged most
// on this thread are closed for it, and the others are asked to do the same. False when none
// could be, and the connection is closed instead, as one the share cannot hold.
bool Connection::makeRoomFor(std::unique_ptr<Connection>& self) {
  ConnectionRoom& room = self->room_;
  if (room.evict(kRequestCost + kReadChunk) > 0) return true;
  if (room.share().onPressure) room.share().onPressure();
  if (MemoryWatch* watch = room.watch()) watch->refused(kRefusedConnection);
  return false;
}

// Counts `more` bytes on top of what the buffers hold now. When the share has no room for them,
// requests on this thread charged as much or more are closed for it first; a refusal is reported.
bool Connection::tryHold(size_t more) {
  const size_t held = heldBytes(*scratch_) + more;
  if (charge_.tryRaise(held)) {
    if (MemoryWatch* watch = room_.watch()) watch->fitted();
    return true;
  }
  const size_t want = kRequestCost + held;
  if (!charge_.forgiven() &&
      room_.evict(want - charge_.charged(), want, &scratch_->progress.place) > 0 &&
      charge_.tryRaise(held))
    return true;
  if (MemoryWatch* watch = room_.watch()) watch->refused(kRefusedGrowth);
  return false;
}

// The handler reports a refused text itself, saying what it was.
bool Connection::holdBody(Exchange& x, size_t bytes) {
  if (!charge_.tryRaise(heldBytes(*scratch_) + x.held + bytes)) return false;
  x.held += bytes;
  return true;
}

void Connection::releaseBody(Exchange& x, size_t bytes) {
  x.held -= bytes;
  charge_.lowerTo(heldBytes(*scratch_) + x.held);
}

// Closed to make room: what it is charged goes back now, and a client still waiting for its
// reply is told why, in one write that never waits. The coroutine serving it finds its socket
// closed, stops, and ends the connection on its own.
void Connection::evict() {
  charge_.forgive();  // and so marked as closed to make room: see evicted()
  if (scratch_ && !scratch_->progress.replyStarted) {
    try {
      ReplyBuffers buffers(frameNoRoom(unparsed(scratch_->in), scratch_->progress.routeMethods));
      (void)writeNow(buffers);
    } catch (...) {
      // No room even for the reply: the client sees the connection end.
    }
  }
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
  if (scratch_ && scratch_->progress.waiting != nullptr) scratch_->progress.waiting->wake();
  countEvent(ServerEvent::kConnectionEvicted);
  if (MemoryWatch* watch = room_.watch()) watch->refused(kEvicted);
}

// Moves the header block, which ends at `end` in the read buffer, into a buffer of its own where
// the parser's views stay valid, and gives the read buffer only what follows it. A large block
// is then held once rather than twice. False when there is no room for the new read buffer.
bool Connection::keepHeadInPlace(size_t end) {
  Scratch& s = *scratch_;
  const std::string_view rest = unparsed(s.in).substr(end);
  const size_t capacity = std::max(rest.size(), kReadChunk);
  if (!tryHold(capacity)) return false;
  boost::beast::flat_buffer in{kHeaderBlockLimit + kReadChunk};
  in.reserve(capacity);
  in.commit(asio::buffer_copy(in.prepare(rest.size()), asio::buffer(rest)));
  s.head = std::move(s.in);
  s.in = std::move(in);
  charge_.lowerTo(heldBytes(s));
  return true;
}

// One request, from its first byte to its reply. Only what a request actually needs suspends:
// a header still arriving, a body left unread, a reply the socket cannot take at once.
asio::awaitable<Ending> Connection::serveOne() {
  Scratch& s = *scratch_;
  Exchange x;
  RequestPolicy& policy = x.policy;
  s.progress.replyStarted = false;
  s.progress.watchClient = true;
  s.progress.routeMethods = {};
  HeaderBlockScan scan;
  HeaderBlockScan::Result block = scan.scan(unparsed(s.in));
  bool noRoom = false;
  if (block.status == HeaderBlockScan::Status::kIncomplete)
    block = co_await gatherHeader(scan, noRoom);
  if (evicted()) co_return Ending::kAbort;
  if (noRoom) co_return co_await refuseNoRoom(x);
  std::optional<HeadResult> parsed;
  const bool inPlace = block.status == HeaderBlockScan::Status::kComplete &&
                       RequestPolicy::keepHeadInPlace(block.end);
  if (block.status == HeaderBlockScan::Status::kComplete) {
    const std::string_view bytes = unparsed(s.in).substr(0, block.end);
    if (!tryHold(RequestParser::headBytes(bytes, inPlace))) co_return co_await refuseNoRoom(x);
    parsed = s.parser.parseHead(bytes, inPlace);
    charge_.lowerTo(heldBytes(s));
  }
  HeadVerdict verdict = policy.onHead(block.status, unparsed(s.in), parsed ? &*parsed : nullptr);
  if (verdict.action == HeadVerdict::Action::kAbort) co_return Ending::kAbort;
  if (verdict.action == HeadVerdict::Action::kRefuse) co_return co_await refuse(verdict);
  // The path may be decoded into a copy.
  if (!tryHold(std::get<RequestHead>(*parsed).target.size())) co_return co_await refuseNoRoom(x);
  if (inPlace) {
    if (!keepHeadInPlace(block.end)) co_return co_await refuseNoRoom(x);
  } else {
    s.in.consume(block.end);
  }
  const RequestHead& head = std::get<RequestHead>(*parsed);
  RouteDecision decision = router_.route(head.method, head.target, s.decodedPath);
  verdict = policy.onRoute(decision.outcome);
  if (verdict.action == HeadVerdict::Action::kRefuse) co_return co_await refuse(verdict);
  s.w.reset();
  if (decision.outcome == RouteDecision::Outcome::kHandler) {
    s.progress.routeMethods = decision.route->allowedMethods;
    WireRequest request(*this, x, s.parser, head.method, decision);
    bool failed = false;
    // Caught here rather than in a helper coroutine of its own, which would cost every request.
    try {
      co_await decision.route->handler(s.w, request);
    } catch (...) {
      logFailure(std::current_exception());
      failed = true;
    }
    // What the handler bound from the body went with it.
    x.held = 0;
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
  // The reply is promised to the client: counted whatever the limits say, so that others see
  // what is left.
  charge_.raiseAnyway(heldBytes(s));
  s.progress.replyStarted = true;
  error_code ec;
  if (reply.source == nullptr) {
    // Tried here rather than through writeAll: a reply the socket takes whole costs no coroutine.
    ReplyBuffers buffers(reply);
    ec = writeNow(buffers);
    if (ec == asio::error::would_block) ec = co_await writeRest(buffers);
  } else {
    ec = co_await writeStreamed(reply);
  }
  // Whatever the socket made of it, the reply has left: a source that holds something until
  // then (a claim's records) lets go now rather than when the buffers are next used.
  if (BodySource* source = s.w.source()) {
    source->sent();
    s.w.stream(nullptr);
  }
  co_return RequestPolicy::afterReply(bool(ec), reply.close);
}

// Reads until the header block is complete or too large. The whole block is gathered before the
// parser sees it: the size limit then applies to the block as a whole, and the raw lines can be
// checked for folding. kIncomplete means the client went away first.
asio::awaitable<HeaderBlockScan::Result> Connection::gatherHeader(HeaderBlockScan& scan,
                                                                  bool& noRoom) {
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

// "OPTIONS *" is answered by the server alone, after a short body has been read.
asio::awaitable<void> Connection::readServerOptions(Exchange& x) {
  size_t read = 0;
  while (read < kServerOptionsBodyLimit) {
    std::string_view piece = co_await readBody(x);
    if (piece.empty()) break;
    read += piece.size();
  }
}

// Reads and drops what the handler left of an unfinished body, up to what the policy planned, so
// the next request can be read.
asio::awaitable<void> Connection::discardUnreadBody(Exchange& x, uint64_t budget) {
  uint64_t dropped = 0;
  while (dropped <= budget) {
    std::string_view piece = co_await readPiece(x);
    if (piece.empty()) break;
    dropped += piece.size();
  }
  x.policy.discardEnded(dropped, scratch_->parser.bodyDone());
}

asio::awaitable<Ending> Connection::refuse(const HeadVerdict& verdict) {
  const FramedReply reply = refusalReply(verdict.refusal.status, verdict.refusal.detail,
                                         verdict.withoutBody, scratch_->out);
  countReply(nullptr, verdict.refusal.status);
  error_code ec = co_await writeAll(reply);
  co_return RequestPolicy::afterReply(bool(ec), reply.close);
}

// The error frame's 503 for a request the node has no room for, cross-origin headers included,
// with the route's methods when the request line names one; the connection ends after it, and
// what it held is given back as it closes.
asio::awaitable<Ending> Connection::refuseNoRoom(Exchange& x) {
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

asio::awaitable<std::string_view> Connection::readBody(Exchange& x) {
  const BodyRead next = x.policy.nextBodyRead(scratch_->parser.bodyDone());
  if (next == BodyRead::kEnded) co_return std::string_view{};
  if (next == BodyRead::kContinueFirst) {
    // Named rather than a temporary inside the co_await: g++ 12 builds a coroutine frame that
    // crashes the server for a temporary there.
    const FramedReply interim{kContinueReply, {}, {}, false};
    if (co_await writeAll(interim)) {
      x.policy.bodyFailed();
      co_return std::string_view{};
    }
  }
  co_return co_await readPiece(x);
}

// A failure here (the client went away, or broke the body's framing) ends the body early and
// marks the connection for closing after the reply: to the handler it is just a short body.
asio::awaitable<std::string_view> Connection::readPiece(Exchange& x) {
  RequestParser& parser = scratch_->parser;
  boost::beast::flat_buffer& in = scratch_->in;
  for (;;) {
    if (!x.policy.bodyReadable(parser.bodyDone())) co_return std::string_view{};
    if (in.size() > 0) {
      RequestParser::BodyStep step = parser.parseBody(unparsed(in));
      // The piece points into the consumed bytes, which stay in place until the next read.
      in.consume(step.used);
      if (step.broken) {
        x.policy.bodyFailed();
        co_return std::string_view{};
      }
      if (!step.piece.empty()) co_return step.piece;
      if (step.used > 0) continue;
    }
    if (co_await fill()) {
      x.policy.bodyFailed();
      co_return std::string_view{};
    }
  }
}

// Takes what the socket already holds into the read buffer without waiting: would_block when
// nothing has arrived. A full buffer doubles, up to its limit, when its growth fits the room the
// connections have: no_memory when it does not. With `emptied`, the read also says whether it
// left the socket empty (see receiveCounting).
error_code Connection::readNow(bool* emptied) {
  boost::beast::flat_buffer& in = scratch_->in;
  const ReadPlan plan = RequestPolicy::planRead(in.size(), in.capacity(), in.max_size());
  if (plan.want == 0) return asio::error::no_buffer_space;
  if (plan.grownTo > 0) {
    // Old and new storage both live while the bytes move.
    if (!tryHold(plan.grownTo)) return asio::error::no_memory;
    in.reserve(plan.grownTo);
    charge_.lowerTo(heldBytes(*scratch_));
  }
  error_code ec;
  const size_t n = emptied == nullptr ? socket_.read_some(in.prepare(plan.want), ec)
                                      : receiveCounting(in.prepare(plan.want), ec, *emptied);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (!ec) in.commit(n);
  scratch_->progress.turnBytes += n;
  return ec;
}

// A read as read_some makes it, which also says whether the socket is left empty: the kernel's
// count of what is still queued, which stays above zero while the client's end (a FIN that came
// with the bytes) is unread. A read shorter than its room is not enough to know: the end may wait
// behind it, and no new readiness would come for it. Without the count (the option refused) the
// socket is taken as maybe not empty, and the next park tries it.
size_t Connection::receiveCounting(asio::mutable_buffer into, error_code& ec, bool& emptied) {
  emptied = false;
  iovec part{into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, asio::error::get_system_category());
      return 0;
    }
    // The room offered is never empty: nothing read is the end of the stream.
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        int queued;
        std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
        emptied = queued == 0;
      }
    }
    ec = error_code{};
    return static_cast<size_t>(n);
  }
}

asio::awaitable<error_code> Connection::fill() {
  for (;;) {
    // A body arriving as fast as it is read never waits: its turn is taken here instead.
    co_await takeTurnIfDue();
    error_code ec = readNow();
    if (ec != asio::error::would_block) co_return ec;
    // Waiting for the client lets every other connection go on anyway.
    scratch_->progress.turnRequests = 0;
    scratch_->progress.turnBytes = 0;
    auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (waitError) co_return waitError;
  }
}

// Replies usually fit the socket's send buffer: one write, no suspension. would_block when
// some remains.
error_code Connection::writeNow(ReplyBuffers& buffers) {
  std::span<const asio::const_buffer> rest = buffers.rest();
  error_code ec;
  // One part alone goes out through the socket's plain send.
  size_t written =
      rest.size() == 1 ? socket_.write_some(rest.front(), ec) : socket_.write_some(rest, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (ec) return ec;
  buffers.advance(written);
  scratch_->progress.turnBytes += written;
  return buffers.rest().empty() ? error_code{} : asio::error::would_block;
}

asio::awaitable<error_code> Connection::writeAll(const FramedReply& reply) {
  ReplyBuffers buffers(reply);
  error_code ec = writeNow(buffers);
  if (ec == asio::error::would_block) ec = co_await writeRest(buffers);
  co_return ec;
}

// A long body, made by its source one piece at a time as the socket takes the one before: the
// first goes out with the head, the tail after the last. A client that reads as fast as the
// body is made would keep this thread to itself for the whole body, so the other connections
// on it get a turn every kTurnBytes.
asio::awaitable<error_code> Connection::writeStreamed(const FramedReply& reply) {
  std::string_view head = reply.head;
  for (;;) {
    const std::string_view piece = reply.source->next();
    const FramedReply part{head, piece, piece.empty() ? reply.tail : std::string_view{}};
    head = {};
    ReplyBuffers buffers(part);
    if (buffers.rest().empty()) co_return error_code{};
    error_code ec = writeNow(buffers);
    if (ec == asio::error::would_block) ec = co_await writeRest(buffers);
    if (ec || piece.empty()) co_return ec;
    co_await takeTurnIfDue();
    if (evicted()) co_return asio::error::operation_aborted;
  }
}

// The client reads slower than the reply is made: until it has taken the rest, the kernel holds
// what was written, and the connection is charged for it.
asio::awaitable<error_code> Connection::writeRest(ReplyBuffers& buffers) {
  charge_.raiseAnyway(heldBytes(*scratch_) + kWaitingWriteCost);
  scratch_->progress.turnRequests = 0;
  scratch_->progress.turnBytes = 0;
  auto [ec, n] =
      co_await asio::async_write(socket_, buffers.rest(), asio::as_tuple(asio::use_awaitable));
  (void)n;
  charge_.lowerTo(heldBytes(*scratch_));
  co_return ec;
}

asio::awaitable<void> Connection::drainUntilEof() {
  char sink[1024];
  for (;;) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

namespace {

// A claim's wait for the running distribution: a timer that never fires of itself, cancelled
// when the room hears that the distribution has published, or when the connection is closed.
class PublicationWaiter final : public ConnectionRoom::Waiter {
 public:
  explicit PublicationWaiter(const ServerSocket::executor_type& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  void wake() override { timer.cancel(); }

  asio::steady_timer timer;
};

}  // namespace

// The client is watched meanwhile: one who closes is noticed at once, not at the publication.
// Bytes it pipelines wake the wait too, once; from then on only the publication does, since
// the socket stays readable until the claim's turn is over.
asio::awaitable<void> Connection::waitForPublication() {
  using namespace asio::experimental::awaitable_operators;
  PublicationWaiter waiter(socket_.get_executor());
  room_.addWaiter(waiter);
  Scratch::Progress& progress = scratch_->progress;
  progress.waiting = &waiter;
  auto published = waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (progress.watchClient) {
    auto closed =
        socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    const auto first = co_await (std::move(published) || std::move(closed));
    if (first.index() == 1 && !clientGone()) progress.watchClient = false;
  } else {
    co_await std::move(published);
  }
  progress.waiting = nullptr;
  room_.removeWaiter(waiter);
}

// Asks without reading: a pipelined request stays for its turn. A peer that only closed its
// sending side counts as gone too (see Request::clientGone).
bool Connection::clientGone() {
  const int fd = socket_.native_handle();
  char byte;
  if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
      errno != EWOULDBLOCK && errno != EINTR)
    return true;
  // A reset or a finished sending side behind bytes not yet read, or a reset an earlier read
  // already reported, shows only in the connection's state.
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT);
}

asio::awaitable<void> Connection::closeGracefully() {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(socket_.get_executor(), kLingerTime);
    co_await (drainUntilEof() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  socket_.close(ec);
}

}  // namespace

bool serveConnection(ServerSocket socket, const Router& router, Logger& log, ConnectionRoom& room) {
  try {
    Connection::start(std::make_unique<Connection>(std::move(socket), router, log, room));
    return true;
  } catch (const std::exception& e) {
    // Out of memory for one more connection: it is dropped, the others go on.
    log.log({"API server: connection from ", ClientName(socket).view(), " failed: ", e.what()});
    return false;
  }
}

}  // namespace vedur::api
