#pragma once

// What a connection does with one request at each step, decided from what has been read and
// nothing else: refuse it at once, serve it, ask the client for its body, drop a body the handler
// left unread so that the next request can be read, and how the connection goes on after the
// reply. Nothing here reads or writes; the connection does, as told.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/server/request_parser.hpp"
#include "api/server/router.hpp"
#include "support/memory_budget.hpp"

namespace vedur::api {

// Body bytes a handler left unread that are read and dropped to keep the connection usable.
inline constexpr uint64_t kUnreadBodyDiscardLimit = 262144;
// "OPTIONS *" is answered after at most this much of its body has been read.
inline constexpr size_t kServerOptionsBodyLimit = 4096;
// A header block longer than this is kept where it was read instead of being copied for the
// parser: a copy would double what a large head costs.
inline constexpr size_t kHeadCopyLimit = 16 * 1024;
// How long a closing connection keeps reading what the client still sends, so that bytes left
// unread don't make the kernel answer with a reset that destroys the reply in flight.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);

// How the connection goes on once a request is over.
enum class Ending {
  kKeepAlive,  // read the next request
  kLinger,     // close after the reply, reading and dropping for kLingerTime first
  kAbort,      // close at once: there is no one to reply to, or the reply could not be written
};

// What to do with a request whose head has been read, or whose reading stopped.
struct HeadVerdict {
  enum class Action {
    kServe,   // route it and run its handler
    kRefuse,  // reply with `refusal` and end with kLinger (kAbort if the reply fails)
    kAbort,   // the client went away before its head was whole: nothing to reply to
  };
  Action action = Action::kServe;
  Refusal refusal{0, {}};
  bool withoutBody = false;  // kRefuse: the reply's text is left out for a HEAD request
  // kRefuse: the reply is the plain-text error frame a handler would send, cross-origin headers
  // included, rather than the server's own refusal of malformed HTTP.
  bool crossOrigin = false;
};

// How the next read from the socket goes: into the room the buffer has, or into a buffer grown
// first (`grownTo` > 0), which is what a client can make a connection hold.
struct ReadPlan {
  size_t want = 0;     // bytes to ask the socket for; 0 when the buffer is full at its limit
  size_t grownTo = 0;  // the buffer's capacity after growing; 0 when it does not grow

  bool operator==(const ReadPlan&) const = default;
};

// How to read the body when the handler asks for more of it.
enum class BodyRead {
  kEnded,          // nothing more: the body is whole, or reading it already failed
  kContinueFirst,  // write "100 Continue", then read
  kRead,           // read the next piece
};

// Before the reply: whether to read and drop what the handler left of the body.
struct UnreadBodyPlan {
  bool discard = false;  // read and drop up to `budget` bytes, then report with discardEnded()
  uint64_t budget = 0;   // reading goes on while no more than this has been dropped

  bool operator==(const UnreadBodyPlan&) const = default;
};

// One request's policy, made fresh for each request.
class RequestPolicy {
 public:
  // `scan` is where reading the header block stopped; `bytes` what had been read of the request
  // by then, from its first byte; `parsed` the parser's result for a complete block (null
  // otherwise, and a complete block without one is refused as malformed).
  HeadVerdict onHead(HeaderBlockScan::Status scan, std::string_view bytes,
                     const HeadResult* parsed);

  // After routing a request that onHead let through.
  HeadVerdict onRoute(RouteDecision::Outcome outcome) const;

  // The request's buffers could not grow for want of memory (the connections' share or the
  // node's budget): answered 503 in the error frame, and the connection ends after it.
  // `bytes` as for onHead.
  HeadVerdict onNoRoom(std::string_view bytes);

  // The request target named by a complete request line at the start of `bytes`; empty when
  // the line has not ended yet. For the cross-origin headers of a refusal that comes before
  // the head is whole.
  static std::string_view requestLineTarget(std::string_view bytes);

  // Whether a complete header block of `size` bytes is parsed where it was read.
  static bool keepHeadInPlace(size_t size) { return size > kHeadCopyLimit; }

  // The next read into a buffer holding `size` bytes in `capacity`, which may grow up to
  // `maxSize`: into the room left while at least kMinRead is, else into a buffer doubled (by
  // at least kReadChunk), as far as the limit allows.
  static ReadPlan planRead(size_t size, size_t capacity, size_t maxSize);
  static constexpr size_t kMinRead = 1024;

  // Each time a handler asks for more body. kContinueFirst is given once.
  BodyRead nextBodyRead(bool bodyDone);
  // Whether reading on (for the handler, or to drop what it left) can still yield body bytes.
  bool bodyReadable(bool bodyDone) const { return !bodyDone && !bodyBroken_; }
  // Reading the body failed: the client went away, broke the framing, or "100 Continue" could
  // not be written. To the handler it is a short body; the connection ends after the reply.
  void bodyFailed() { bodyBroken_ = true; }

  // The handler's request is over. Null when a reply follows; kAbort when it threw or found the
  // client gone.
  std::optional<Ending> afterHandler(bool handlerFailed, bool clientGone) const;

  // What to do about a body the handler did not read to its end. `lengthLeft` is the declared
  // length still unread (null for a chunked body).
  UnreadBodyPlan planUnreadBody(bool bodyDone, std::optional<uint64_t> lengthLeft);
  // What dropping the unread body came to: `dropped` bytes, and whether the body then ended.
  void discardEnded(uint64_t dropped, bool bodyDone);

  // Whether the reply says the connection closes after it.
  bool closeAfterReply() const { return close_; }

  // The reply has been written, or failed to be; `replyCloses` is the framed reply's own word,
  // which a handler may also have set.
  static Ending afterReply(bool writeFailed, bool replyCloses);

 private:
  bool head_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;
  bool close_ = false;
};

}  // namespace vedur::api
