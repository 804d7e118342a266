// The connection's socket I/O: the body's reads as its handler asks for them, reads into the
// request's buffer and writes of its reply, each tried at once and waiting only when the socket
// says so, and the few questions asked of the socket directly (is the client gone, is the
// socket left empty).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "api/server/connection_impl.hpp"

namespace vedur::api::wire {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The C library's socket calls are cancellation points: in a process with threads, each brackets
// its system call with two atomic updates of the thread's cancellation state, full barriers that
// cost more than the rest of the call's user time. No thread here is ever cancelled, so the two
// calls every request makes go to the kernel directly.
ssize_t recvmsgNow(int fd, msghdr* message, int flags) {
  return ::syscall(SYS_recvmsg, fd, message, flags);
}

ssize_t sendNow(int fd, std::span<const asio::const_buffer> parts) {
  if (parts.size() == 1) {
    return ::syscall(SYS_sendto, fd, parts.front().data(), parts.front().size(), MSG_NOSIGNAL,
                     nullptr, 0);
  }
  std::array<iovec, 3> vectors;
  const size_t count = std::min(parts.size(), vectors.size());
  for (size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{const_cast<void*>(parts[i].data()), parts[i].size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  return ::syscall(SYS_sendmsg, fd, &message, MSG_NOSIGNAL);
}

}  // namespace

ClientName::ClientName(const ServerSocket& socket) noexcept {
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

Awaitable<std::string_view> Connection::readBody(Exchange& x) {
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
  } else if (std::optional<std::string_view> piece = bufferedPiece(x)) {
    // A body that came with its head, as most do, costs no second coroutine.
    co_return *piece;
  }
  co_return co_await readPiece(x);
}

Awaitable<std::string_view> Connection::readPiece(Exchange& x) {
  for (;;) {
    if (std::optional<std::string_view> piece = bufferedPiece(x)) co_return *piece;
    if (co_await fill()) {
      x.policy.bodyFailed();
      co_return std::string_view{};
    }
  }
}

// The next piece of the body from what the read buffer holds, or empty when the body has ended;
// nullopt when the socket must be read first. A failure here (the client went away, or broke the
// body's framing) ends the body early and marks the connection for closing after the reply: to
// the handler it is just a short body.
std::optional<std::string_view> Connection::bufferedPiece(Exchange& x) {
  RequestParser& parser = scratch_->parser;
  boost::beast::flat_buffer& in = scratch_->in;
  for (;;) {
    if (!x.policy.bodyReadable(parser.bodyDone())) return std::string_view{};
    if (in.size() == 0) return std::nullopt;
    RequestParser::BodyStep step = parser.parseBody(unparsed(in));
    // The piece points into the consumed bytes, which stay in place until the next read.
    in.consume(step.used);
    if (step.broken) {
      x.policy.bodyFailed();
      return std::string_view{};
    }
    if (!step.piece.empty()) return step.piece;
    if (step.used == 0) return std::nullopt;
  }
}

// "OPTIONS *" is answered by the server alone, after a short body has been read.
Awaitable<void> Connection::readServerOptions(Exchange& x) {
  size_t read = 0;
  while (read < kServerOptionsBodyLimit) {
    std::string_view piece = co_await readBody(x);
    if (piece.empty()) break;
    read += piece.size();
  }
}

// Reads and drops what the handler left of an unfinished body, up to what the policy planned, so
// the next request can be read.
Awaitable<void> Connection::discardUnreadBody(Exchange& x, uint64_t budget) {
  uint64_t dropped = 0;
  while (dropped <= budget) {
    std::string_view piece = co_await readPiece(x);
    if (piece.empty()) break;
    dropped += piece.size();
  }
  x.policy.discardEnded(dropped, scratch_->parser.bodyDone());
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
    if (!tryCharge(plan.grownTo)) return asio::error::no_memory;
    in.reserve(plan.grownTo);
    charge_.lowerTo(bufferBytes(*scratch_));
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
    const ssize_t n = recvmsgNow(socket_.native_handle(), &message, MSG_DONTWAIT);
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

Awaitable<error_code> Connection::fill() {
  for (;;) {
    // A body arriving as fast as it is read never waits: its turn is taken here instead.
    co_await takeTurnIfDue();
    error_code ec = readNow();
    if (ec != asio::error::would_block) co_return ec;
    // Waiting for the client lets every other connection go on anyway.
    scratch_->progress.turnRequests = 0;
    scratch_->progress.turnBytes = 0;
    auto [waitError] =
        co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(kUseAwaitable));
    if (waitError) co_return waitError;
  }
}

// Replies usually fit the socket's send buffer: one write, no suspension. would_block when
// some remains.
error_code Connection::writeNow(ReplyBuffers& buffers) {
  std::span<const asio::const_buffer> rest = buffers.rest();
  ssize_t sent;
  do {
    sent = sendNow(socket_.native_handle(), rest);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return error_code(errno, asio::error::get_system_category());
  }
  const size_t written = static_cast<size_t>(sent);
  buffers.advance(written);
  scratch_->progress.turnBytes += written;
  return buffers.rest().empty() ? error_code{} : asio::error::would_block;
}

Awaitable<error_code> Connection::writeAll(const FramedReply& reply) {
  ReplyBuffers buffers(reply);
  error_code ec = writeNow(buffers);
  if (ec == asio::error::would_block) ec = co_await writeRest(buffers);
  co_return ec;
}

// A long body, made by its source one piece at a time as the socket takes the one before: the
// first goes out with the head, the tail after the last. A client that reads as fast as the
// body is made would keep this thread to itself for the whole body, so the other connections
// on it get a turn every kTurnBytes.
Awaitable<error_code> Connection::writeStreamed(const FramedReply& reply) {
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
Awaitable<error_code> Connection::writeRest(ReplyBuffers& buffers) {
  charge_.raiseAnyway(bufferBytes(*scratch_) + kWaitingWriteCost);
  scratch_->progress.turnRequests = 0;
  scratch_->progress.turnBytes = 0;
  auto [ec, n] = co_await asio::async_write(socket_, buffers.rest(), asio::as_tuple(kUseAwaitable));
  (void)n;
  charge_.lowerTo(bufferBytes(*scratch_));
  co_return ec;
}

Awaitable<void> Connection::drainUntilEof() {
  char sink[1024];
  for (;;) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(kUseAwaitable));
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
Awaitable<void> Connection::waitForPublication() {
  using namespace asio::experimental::awaitable_operators;
  PublicationWaiter waiter(socket_.get_executor());
  room_.addWaiter(waiter);
  Scratch::Progress& progress = scratch_->progress;
  progress.waiting = &waiter;
  auto published = waiter.timer.async_wait(asio::as_tuple(kUseAwaitable));
  if (progress.watchClient) {
    auto closed = socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(kUseAwaitable));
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

Awaitable<void> Connection::closeGracefully() {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(socket_.get_executor(), kLingerTime);
    co_await (drainUntilEof() || timer.async_wait(asio::as_tuple(kUseAwaitable)));
  }
  socket_.close(ec);
}

}  // namespace vedur::api::wire
