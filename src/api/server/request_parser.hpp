#pragma once

// The request as bytes in: finding the header block within its limit, parsing it, the framing
// rules a request must pass before it is routed, and then the body's framing piece by piece.
// Nothing here reads from a socket; the connection hands over what it has read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace vedur::api {

// The request line and header fields together, final empty line included.
inline constexpr size_t kHeaderBlockLimit = 1048576 + 4096;
// The smallest read from a socket.
inline constexpr size_t kReadChunk = 4096;

// Finds where the header block ends in the bytes read so far, resuming where the last look
// stopped so that a block arriving in many reads is scanned about once. On the way it counts the
// block's lines and sees whether one is folded, so that nothing after it scans the block again
// for them.
class HeaderBlockScan {
 public:
  enum class Status { kIncomplete, kComplete, kTooLarge };
  struct Result {
    Status status = Status::kIncomplete;
    size_t end = 0;       // kComplete: the block's size, its empty line included
    size_t lines = 0;     // kComplete: its line feeds
    bool folded = false;  // kComplete: a line in it starts with a space or tab
  };

  // `data` is everything read since the block began, the bytes of earlier looks included.
  Result scan(std::string_view data);

 private:
  size_t scanned_ = 0;      // the bytes before this have been looked at, and their line feeds
  size_t lines_ = 0;        // ... this many
  bool folded_ = false;     // ... and the line after one of them starts with a space or tab
  bool lastAtEnd_ = false;  // the last one ended the data, and its next line is still to come
};

// What routing and the connection need of a request that passed the framing rules. The texts
// view the parser's copy of the header block.
struct RequestHead {
  std::string_view method;  // byte for byte as sent
  std::string_view target;
  bool http11 = true;
  bool keepAlive = true;        // whether the request lets the connection go on after its reply
  bool expectContinue = false;  // the client waits for "100 Continue" before sending its body
};

// A request the server answers itself, before routing, and then closes the connection.
struct Refusal {
  int status;
  std::string_view detail;  // said after the status in the reply's text; may be empty
};

using HeadResult = std::variant<RequestHead, Refusal>;

// One request's parser: its header block, then its body. Reused request after request; each
// parseHead starts a new request.
class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses a whole header block, as HeaderBlockScan delimits it, into a copy of its own: the
  // head's texts stay valid while the read buffer moves, until the next parseHead. With
  // `inPlace` no copy is made and the texts view `block` itself, whose bytes the caller then
  // keeps in place for as long as the request is served.
  HeadResult parseHead(std::string_view block, bool inPlace = false);
  // The same for a block whose lines and folding the scan that found it has counted.
  HeadResult parseHead(std::string_view block, bool inPlace, const HeaderBlockScan::Result& scan);

  // The bytes parseHead may come to hold for a block of `size` bytes in `lines` lines: the copy,
  // and a record per line.
  static size_t headBytes(size_t size, size_t lines, bool inPlace);
  // What the parser holds now, its reused storage included.
  size_t bufferBytes() const;

  // The first header field called `name` (compared case-insensitively); empty when absent.
  std::string_view field(std::string_view name) const;

  struct BodyStep {
    size_t used = 0;         // bytes of the input taken, framing included
    std::string_view piece;  // body data among them, a view into the input; may be empty
    bool broken = false;     // the framing is broken: no more body can be read
  };
  // Takes one step through the bytes that follow the header block.
  BodyStep parseBody(std::string_view bytes);

  // Whether the body has ended (at once, for a request without one).
  bool bodyDone() const;
  // The declared length still unread; nullopt for a chunked body.
  std::optional<uint64_t> lengthRemaining() const;

  // Forgets the request and frees storage that grew past `keptBytes` for it.
  void clear(size_t keptBytes);

  // A head in the plainest form of the grammar is read in one pass of the parser's own, which
  // says of it what the full grammar says; this has every head read by the full grammar, so
  // that the two can be compared.
  void readEveryHeadByGrammar(bool on);

 private:
  HeadResult judge(RequestHead head, bool keepAlive, bool bodyDone) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vedur::api
