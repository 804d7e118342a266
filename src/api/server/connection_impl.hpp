#pragma once

// The connection's rooms share this class: the request loop (connection.cpp), what a request
// is charged (connection_charge.cpp), the socket's reads and writes, the body's among them
// (connection_io.cpp), and the read it waits in between requests (parked_read.hpp). Only those
// include it.

#include <netinet/in.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "api/server/buffer_pool.hpp"
#include "api/server/connection.hpp"
#include "api/server/connection_memory.hpp"
#include "api/server/handler.hpp"
#include "api/server/parked_read.hpp"
#include "api/server/reply.hpp"
#include "api/server/request_parser.hpp"
#include "api/server/request_policy.hpp"
#include "api/server/router.hpp"
#include "api/server/server.hpp"

namespace vedur::api::wire {

// A connection whose client keeps its pipeline full, or streams a long body or reply as fast as
// the node takes it, never has to wait for the socket, and would keep its thread from every
// other connection on it. It lets them go on after this many requests or bytes, whichever comes
// first; between turns it waits behind whatever the others have ready. (Measured on one CPU:
// 300,000 pipelined re-stakes took the same time, within the noise, in turns of 1, 4, 16, 64 or
// none; in turns of 16, a client connecting meanwhile waited 0.6 ms at the median and 7 ms at
// worst, against 0.8 s without turns.)
inline constexpr unsigned kTurnRequests = 16;
inline constexpr size_t kTurnBytes = 65536;
// What the kernel holds for a reply the client does not read: up to the send buffer the node
// asks for. Charged while a write waits for the client, so that connections that leave their
// replies unread count for what they make the machine hold.
inline constexpr size_t kWaitingWriteCost = kSendBufferBytes;

// What a refusal for want of memory says it refused, for the operator's log.
inline constexpr std::string_view kRefusedGrowth =
    "a request whose head or body grows past the room left";
inline constexpr std::string_view kRefusedConnection =
    "connections whose next request the connections' share cannot hold";
inline constexpr std::string_view kEvicted =
    "the requests in progress that hold most, closing their connections to make room";

// The client's address and port for a log line, made without allocating, so that a failure
// for want of memory can still be reported.
class ClientName {
 public:
  explicit ClientName(const ServerSocket& socket) noexcept;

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
      if (!part.empty()) parts_[count_++] = boost::asio::buffer(part);
    }
  }

  std::span<const boost::asio::const_buffer> rest() const {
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
  std::array<boost::asio::const_buffer, 3> parts_;
  size_t count_ = 0, first_ = 0;
};

// One request's progress, made fresh for each request.
struct Exchange {
  RequestPolicy policy;
  // The handler found the client gone: there is no one to reply to.
  bool clientGone = false;
  // Bytes charged for the request outside the connection's buffers: text bound from its body.
  size_t bound = 0;
};

// How taking a request's head ended, before anything is written.
enum class HeadTaken { kReady, kAbort, kRefuse, kNoRoom };

// A connection is served by a coroutine only while a request is in progress. Between requests
// it is parked: its read waits, owning it, and nothing else, so an idle connection costs its own
// slot and the I/O library's record of the socket. Bytes are read only once they have arrived,
// into a buffer borrowed for the request at that moment.
//
// Its fixed cost was charged before it was made; a request in progress is charged what its
// buffers hold, and the connection is on its room's list meanwhile, where the room may close it
// to make room for others (evict()).
class Connection final : public ParkedRead::Owner {
 public:
  Connection(ServerSocket socket, const Router& router, Logger& log, ConnectionRoom& room);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* p);

  static void start(std::unique_ptr<Connection> self);
  Awaitable<std::string_view> readBody(Exchange& x);
  bool clientGone();
  bool chargeBody(Exchange& x, size_t bytes);
  void refundBody(Exchange& x, size_t bytes);
  Awaitable<void> waitForPublication();

  ClientName client() const noexcept { return ClientName(socket_); }

  void evict();
  bool evicted() const { return charge_.forgiven(); }

 private:
  using error_code = boost::system::error_code;
  template <typename T>
  using awaitable = Awaitable<T>;

  // The parked read's owner (see ParkedRead::Owner).
  friend class api::ParkedRead;
  ParkedRead::Found readArrived(ParkedRead& read) noexcept;
  void resume();
  void abandon() noexcept;

  static void park(std::unique_ptr<Connection> self, bool tryNow);
  static void wake(std::unique_ptr<Connection> self);
  static awaitable<void> serve(std::unique_ptr<Connection> self);
  awaitable<bool> run();
  awaitable<Ending> serveOne();
  HeadTaken takeHead(Exchange& x, const HeaderBlockScan::Result& block,
                     std::optional<HeadResult>& parsed, HeadVerdict& verdict);
  awaitable<Ending> refuseHead(Exchange& x, HeadTaken taken, const HeadVerdict& verdict);
  error_code startReply(const FramedReply& reply, ReplyBuffers& buffers);
  Ending replyEnded(error_code ec, bool closes);
  awaitable<HeaderBlockScan::Result> gatherHeader(HeaderBlockScan& scan, bool& noRoom);
  void logFailure(std::exception_ptr failure, std::string_view what = "request");
  awaitable<void> readServerOptions(Exchange& x);
  awaitable<void> discardUnreadBody(Exchange& x, uint64_t budget);
  awaitable<Ending> refuse(const HeadVerdict& verdict);
  awaitable<Ending> refuseNoRoom(Exchange& x);
  bool tryCharge(size_t more);
  bool keepHeadInPlace(size_t end);
  bool takeScratch();
  void giveScratch();
  static bool makeRoomFor(std::unique_ptr<Connection>& self);
  FramedReply frameNoRoom(std::string_view bytes, std::string_view methods);
  awaitable<void> takeTurnIfDue();
  awaitable<std::string_view> readPiece(Exchange& x);
  std::optional<std::string_view> bufferedPiece(Exchange& x);
  error_code readNow(bool* emptied = nullptr);
  size_t receiveCounting(boost::asio::mutable_buffer into, error_code& ec, bool& emptied);
  awaitable<error_code> fill();
  error_code writeNow(ReplyBuffers& buffers);
  awaitable<error_code> writeRest(ReplyBuffers& buffers);
  awaitable<error_code> writeAll(const FramedReply& reply);
  awaitable<error_code> writeStreamed(const FramedReply& reply);
  awaitable<void> drainUntilEof();
  awaitable<void> closeGracefully();

  ServerSocket socket_;
  const Router& router_;
  Logger& log_;
  ConnectionRoom& room_;              // of the thread it is served on
  std::unique_ptr<Scratch> scratch_;  // only while a request is in progress
  RequestCharge charge_;              // what scratch_ holds, in the connections' share
  ParkedRead parked_;                 // owning the connection, while parked
};

}  // namespace vedur::api::wire
