#pragma once

// The buffers a connection needs only while a request is in progress, and the pool they are
// lent from. Idle connections hand theirs back, so thousands of idle keep-alive clients cost
// little more than their sockets.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/server/http.hpp"
#include "api/server/request_parser.hpp"

namespace vedur::api {

// Bytes read from a client and not yet parsed, kept in one piece that grows up to a fixed limit.
// Bytes consumed stay where they are until the next prepare(), so views into them outlive
// consume().
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t limit) : limit_(limit) {}

  std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  size_t capacity() const { return capacity_; }
  size_t limit() const { return limit_; }

  // Room for `n` more bytes after the data, moving or growing the storage as needed;
  // `n` is at most limit() - size().
  std::span<char> prepare(size_t n);
  // Makes the first `n` bytes of the room last prepared part of the data.
  void commit(size_t n) { end_ += n; }
  void consume(size_t n);
  // Drops the data; the storage is freed if it grew past `keptBytes`.
  void clear(size_t keptBytes);

 private:
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t begin_ = 0, end_ = 0;
  size_t limit_;
};

// The smallest read from a socket. The read buffer holds the header allowance and one read more.
inline constexpr size_t kReadChunk = 4096;

struct Scratch {
  ReadBuffer in{kHeaderBlockLimit + kReadChunk};
  RequestParser parser;
  ResponseWriter w;
  std::string out;  // the reply's bytes
  std::string decodedPath;
};

// Per-thread free lists: a connection takes a Scratch on the thread where its request starts and
// gives it back wherever it ends, with no lock and no allocation in the steady state.
class ScratchPool {
 public:
  static std::unique_ptr<Scratch> take();
  // Buffers that grew past a modest size for one request are freed rather than kept.
  static void give(std::unique_ptr<Scratch> s);
};

}  // namespace vedur::api
