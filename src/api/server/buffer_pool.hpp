#pragma once

// The buffers a connection needs only while a request is in progress, and the pool they are
// lent from. Idle connections hand theirs back, so thousands of idle keep-alive clients cost
// little more than their sockets. What a connection holds for its whole life comes from slot
// pools whose blocks go back to the system when a burst of connections has closed.

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/server/connection_memory.hpp"
#include "api/server/handler.hpp"
#include "api/server/request_parser.hpp"

namespace vedur::api {

// Bytes read from a client and not yet parsed are kept in one piece that grows up to the
// buffer's max_size(). Bytes consumed stay where they are until the next prepare(), so views
// into them outlive consume().
inline std::string_view unparsed(const boost::beast::flat_buffer& in) {
  return {static_cast<const char*>(in.data().data()), in.size()};
}

struct Scratch {
  // The header allowance and one read more.
  boost::beast::flat_buffer in{kHeaderBlockLimit + kReadChunk};
  // A large header block stays where it was read, in the buffer it was read into, while its
  // request is served; `in` goes on with a buffer of its own.
  boost::beast::flat_buffer head;
  RequestParser parser;
  ResponseWriter w;
  std::string out;  // the reply's bytes
  std::string decodedPath;

  // What the connection knows of its request in progress, here so that an idle connection
  // holds none of it.
  struct Progress {
    RoomPlace place;                // in the room's list while the request is served
    std::string_view routeMethods;  // for the cross-origin headers of a 503 made outside
                                    // the handler
    bool replyStarted = false;      // some of the reply went to the socket
    bool watchClient = true;        // while a claim waits, for its client's leaving
    unsigned turnRequests = 0;      // served since the connection last let others go on
    size_t turnBytes = 0;           // read and written since then
    ConnectionRoom::Waiter* waiting = nullptr;  // while a claim waits for a distribution

    // A new request on the same buffers: its turn counters go on from the last.
    void beginRequest() {
      routeMethods = {};
      replyStarted = false;
      watchClient = true;
    }
  } progress;
};

// The bytes a request's buffers hold: the read buffer, its header block and the parser's records
// of it, the decoded path and the reply being written.
inline size_t bufferBytes(const Scratch& s) {
  return s.in.capacity() + s.head.capacity() + s.parser.bufferBytes() + s.decodedPath.capacity() +
         s.out.capacity() + s.w.body().capacity();
}

// Per-thread free lists: a connection takes a Scratch on the thread where its request starts and
// gives it back wherever it ends, with no lock and no allocation in the steady state. A thread
// serves one request at a time unless requests wait on their clients, so a small reserve covers
// the steady state; what a burst of waiting requests took beyond it is freed.
class ScratchPool {
 public:
  static std::unique_ptr<Scratch> take();
  // Buffers that grew past a modest size for one request are freed rather than kept.
  static void give(std::unique_ptr<Scratch> s);
  // Makes this thread's free list now, while memory is there for registering its end.
  static void prepareThread();
};

// Equal slots for objects that live as long as a connection, cut from blocks mapped on their own.
// From the general heap they would sit between the small records the I/O library keeps for
// every socket it has seen, and pin those pages after the connections closed; here a block whose
// slots are all free is unmapped, except for one kept for the next connections.
class SlotPool {
 public:
  explicit SlotPool(size_t slotSize);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  size_t slotSize() const { return slotSize_; }
  void* allocate();
  void deallocate(void* slot);
  // Blocks mapped now, for tests and measurements.
  size_t blocks() const;

 private:
  struct Block;
  void unlink(Block* b);

  const size_t slotSize_;
  mutable std::mutex mu_;
  Block* open_ = nullptr;   // blocks with a free slot, most recently used first
  Block* spare_ = nullptr;  // an empty block kept mapped
  size_t blocks_ = 0;
};

// Counts open connections. Once many of those open at a peak have closed, the allocator is asked
// to give the pages they freed back to the system, and again each time the count halves after
// that, down to the last few; it keeps them otherwise, and a node would then stay as large as its
// busiest moment.
class ConnectionCensus {
 public:
  void opened();
  void closed();
  int64_t open() const { return open_.load(std::memory_order_relaxed); }
  uint64_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> peak_{0};       // the most open since memory was last given back
  std::atomic<bool> draining_{false};  // a burst was given back and its last few are still open
  std::atomic<uint64_t> trims_{0};
};

ConnectionCensus& connectionCensus();

}  // namespace vedur::api
