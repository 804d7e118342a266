// The parked read as an operation of the I/O library's reactor: the path for the release it was
// written against. Elsewhere parked_read_public.cpp builds instead.

#include "api/server/parked_read.hpp"

#if VEDUR_PARKED_READ_IN_REACTOR

#include <type_traits>

namespace vedur::api {

namespace asio = boost::asio;
using boost::system::error_code;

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

namespace {

// The socket's record in the reactor, which the socket keeps to itself.
struct SocketAccess : ServerSocket {
  static auto& implementation(ServerSocket& socket) {
    return (socket.*&SocketAccess::impl_).get_implementation();
  }
};

}  // namespace

ParkedRead::ParkedRead(ServerSocket& socket, Owner& owner)
    : reactor_op(error_code{}, &ParkedRead::perform, &ParkedRead::complete),
      reactor_(asio::use_service<Reactor>(socket.get_executor().context())),
      owner_(owner) {}

// Made ready for one more wait.
void ParkedRead::rearm() {
  ec_ = error_code{};
  bytes_transferred_ = 0;
  failure = nullptr;
}

// With `tryNow`, the reactor reads at once only when the last read may have left bytes behind or
// readiness came since (one read here, and the completion queued when it found some); otherwise
// the read waits for the socket's next edge and starting it costs no system call. Without it,
// the reactor re-arms the socket instead (one epoll_ctl) and reads nothing on this thread.
void ParkedRead::park(ServerSocket& socket, bool tryNow) {
  auto& record = SocketAccess::implementation(socket);
  rearm();
  reactor_.start_op(Reactor::read_op, record.socket_, record.reactor_data_, this, false, tryNow);
}

// In the reactor, under its lock for this socket.
ParkedRead::status ParkedRead::perform(reactor_op* base) {
  auto& read = *static_cast<ParkedRead*>(base);
  switch (readArrived(read.owner_, read)) {
    case Found::kNothing:
      return not_done;
    case Found::kSome:
      return done;
    case Found::kAll:
      // Emptied: the reactor starts the next read without trying the socket first.
      return done_and_exhausted;
  }
  return done;
}

// Runs right after perform() for the socket that became readable, or later for a read that
// found its bytes when it started. Without an owner, the context is being destroyed and the
// connection goes with it.
void ParkedRead::complete(void* owner, asio::detail::scheduler_operation* base, const error_code&,
                          size_t) {
  auto& read = *static_cast<ParkedRead*>(base);
  if (owner == nullptr) {
    abandon(read.owner_);
    return;
  }
  resume(read.owner_);
}

}  // namespace vedur::api

#endif  // VEDUR_PARKED_READ_IN_REACTOR
