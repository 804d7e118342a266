#pragma once

// The read a connection waits in between requests. While it waits it owns the connection and
// nothing else: no buffer is held until bytes have arrived, so an idle connection costs its own
// slot and the I/O library's record of the socket.
//
// Two ways to wait behind one interface. Where the I/O library is the release this was written
// against (Asio 1.26, Boost 1.81, with its epoll reactor), the read is an operation of the
// library's reactor, so that starting it costs no system call. Anywhere else, or with
// VEDUR_PUBLIC_ASIO_ONLY, it waits through the public async_wait, which costs one epoll_ctl per
// wait, and a library upgrade still builds.

#include <boost/asio/error.hpp>
#include <boost/asio/version.hpp>
#include <boost/system/error_code.hpp>
#include <exception>

#include "api/server/connection.hpp"

#if !defined(VEDUR_PUBLIC_ASIO_ONLY) && BOOST_ASIO_VERSION == 102600 && \
    defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VEDUR_PARKED_READ_IN_REACTOR 1
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#else
#define VEDUR_PARKED_READ_IN_REACTOR 0
#endif

namespace vedur::api {

// Whether this build's parked read is the reactor's operation (true) or the public wait.
inline constexpr bool kParkedReadInReactor = VEDUR_PARKED_READ_IN_REACTOR != 0;

class ParkedRead final
#if VEDUR_PARKED_READ_IN_REACTOR
    : private boost::asio::detail::reactor_op
#endif
{
 public:
  // What a read found when bytes may have arrived.
  enum class Found {
    kNothing,  // nothing had arrived after all: the read waits on, holding no buffer
    kSome,     // the read is over (bytes, an error, no room or a failure, as set below)
    kAll,      // bytes, and the kernel said the read left the socket empty, its end included
  };

  // The connection a parked read waits for. It costs nothing in the connection: the three steps
  // below are defined with the owner (connection.cpp), and called directly.
  class Owner {
   protected:
    Owner() = default;
    ~Owner() = default;
  };
  // Reads what has arrived, into a buffer taken only now; sets the read's outcome below.
  static Found readArrived(Owner& owner, ParkedRead& read) noexcept;
  // The read is over: the owner owns itself again, and goes on.
  static void resume(Owner& owner);
  // The read's context is being destroyed with the read still waiting: the owner goes too.
  static void abandon(Owner& owner) noexcept;

  // `socket` is the owner's, which the owner keeps for as long as the read.
  ParkedRead(ServerSocket& socket, Owner& owner);
  ParkedRead(const ParkedRead&) = delete;
  ParkedRead& operator=(const ParkedRead&) = delete;

  // Hands the owner to the read, which owns it from here until resume() or abandon(). With
  // `tryNow`, the read is tried at once unless the last one left the socket empty; without it,
  // nothing is read on the calling thread, which need not be the socket's.
  void park(ServerSocket& socket, bool tryNow);

  // The read's outcome, for resume(): what the socket (or the library) said, and what stopped
  // the read other than the socket. In the reactor the error is the operation's own, so that
  // the connection holds it once.
  const boost::system::error_code& error() const;
  void setError(const boost::system::error_code& ec);
  std::exception_ptr failure;

  // The request could not be charged, or its buffer could not grow: the completion makes room
  // or ends the connection.
  bool noRoom() const {
    return !failure && error() == boost::asio::error::no_memory;
  }

 private:
  void rearm();
#if VEDUR_PARKED_READ_IN_REACTOR
  static status perform(reactor_op* base);
  static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, size_t);

  boost::asio::detail::reactor& reactor_;  // of the context the socket belongs to
#else
  struct Waited;
  boost::system::error_code error_;
#endif
  Owner& owner_;
};

#if VEDUR_PARKED_READ_IN_REACTOR
inline const boost::system::error_code& ParkedRead::error() const {
  return ec_;
}
inline void ParkedRead::setError(const boost::system::error_code& ec) {
  ec_ = ec;
}
#else
inline const boost::system::error_code& ParkedRead::error() const {
  return error_;
}
inline void ParkedRead::setError(const boost::system::error_code& ec) {
  error_ = ec;
}
#endif

}  // namespace vedur::api
