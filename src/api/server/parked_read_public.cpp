// The parked read through the I/O library's public interface: the path for any release other
// than the one parked_read_reactor.cpp was written against, or for a build that asks for it
// (VEDUR_PUBLIC_ASIO_ONLY). Each wait re-arms the socket, one epoll_ctl more per request.

#include "api/server/parked_read.hpp"

#if !VEDUR_PARKED_READ_IN_REACTOR

#include <memory>

namespace vedur::api {

namespace asio = boost::asio;
using boost::system::error_code;

// The wait's completion, which owns the connection while the wait is pending: a completion the
// context destroys unrun takes the connection with it.
struct ParkedRead::Waited {
  struct Abandon {
    void operator()(ParkedRead* read) const noexcept { abandon(read->owner_); }
  };
  std::unique_ptr<ParkedRead, Abandon> read;
  ServerSocket* socket;

  void operator()(const error_code& ec) {
    ParkedRead& r = *read;
    if (ec) {
      r.setError(ec);
    } else if (readArrived(r.owner_, r) == Found::kNothing) {
      // Readiness without bytes after all: the wait goes on, still without a buffer.
      ServerSocket& s = *socket;
      s.async_wait(asio::socket_base::wait_read, std::move(*this));
      return;
    }
    read.release();
    resume(r.owner_);
  }
};

ParkedRead::ParkedRead(ServerSocket&, Owner& owner) : owner_(owner) {}

void ParkedRead::rearm() {
  error_ = error_code{};
  failure = nullptr;
}

// The wait re-arms the socket, and the kernel reports bytes already there at once: a read tried
// first would only cost a system call more, so `tryNow` changes nothing here.
void ParkedRead::park(ServerSocket& socket, bool tryNow) {
  (void)tryNow;
  rearm();
  socket.async_wait(asio::socket_base::wait_read,
                    Waited{std::unique_ptr<ParkedRead, Waited::Abandon>(this), &socket});
}

}  // namespace vedur::api

#endif  // !VEDUR_PARKED_READ_IN_REACTOR
