// What a connection's request is charged: the buffer it borrows while a request is in progress,
// what the buffers grow to, text bound from a body, and the eviction that closes it to make room
// for others.

#include <algorithm>
#include <boost/asio/buffer.hpp>

#include "api/server/connection_impl.hpp"
#include "api/server/server_tally.hpp"
#include "support/memory_watch.hpp"

namespace vedur::api::wire {

namespace asio = boost::asio;
using boost::system::error_code;

bool Connection::takeScratch() {
  scratch_ = ScratchPool::take();
  Scratch::Progress& progress = scratch_->progress;
  progress = Scratch::Progress{};
  progress.place.owner = this;
  progress.place.chargedOf = [](const void* c) {
    return static_cast<const Connection*>(c)->charge_.charged();
  };
  progress.place.evictOwner = [](void* c) { static_cast<Connection*>(c)->evict(); };
  if (charge_.begin(room_.share(), bufferBytes(*scratch_))) return true;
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
bool Connection::tryCharge(size_t more) {
  const size_t held = bufferBytes(*scratch_) + more;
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
bool Connection::chargeBody(Exchange& x, size_t bytes) {
  if (!charge_.tryRaise(bufferBytes(*scratch_) + x.bound + bytes)) return false;
  x.bound += bytes;
  return true;
}

void Connection::refundBody(Exchange& x, size_t bytes) {
  x.bound -= bytes;
  charge_.lowerTo(bufferBytes(*scratch_) + x.bound);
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
  if (!tryCharge(capacity)) return false;
  boost::beast::flat_buffer in{kHeaderBlockLimit + kReadChunk};
  in.reserve(capacity);
  in.commit(asio::buffer_copy(in.prepare(rest.size()), asio::buffer(rest)));
  s.head = std::move(s.in);
  s.in = std::move(in);
  charge_.lowerTo(bufferBytes(s));
  return true;
}

}  // namespace vedur::api::wire
