#pragma once

// Replies as bytes out: the status line, the handler's fields made safe for the wire, the fields
// the server adds, and the body's framing. Each reply is built into one buffer the caller keeps
// from request to request; nothing here writes to a socket.

#include <string>
#include <string_view>

#include "api/server/handler.hpp"

namespace vedur::api {

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// A reply ready for the wire: `head`, then `body`, then `tail`, in one write where the socket
// takes them. The views point into the buffer the reply was built in and into the handler's body.
struct FramedReply {
  std::string_view head;  // status line and header fields; a small body comes along in it
  std::string_view body;  // a body too long to copy, or empty
  std::string_view tail;  // the last chunk after a chunked body, or empty
  bool close = false;     // the connection ends after this reply
  // A long body to be written from its source, piece by piece, between `head` and `tail`.
  BodySource* source = nullptr;
};

// What the request decided about its reply before the handler's part is looked at.
struct ReplyShape {
  bool http11 = true;
  bool head = false;   // a HEAD request: the header alone goes out
  bool close = false;  // the connection ends after the reply; the handler may also ask for it
};

// The reply `w` holds, framed for a request of `shape`, built into `buffer`.
FramedReply frameReply(const ResponseWriter& w, ReplyShape shape, std::string& buffer);

// The fields `w` holds, its frame's text left out, as a reply's head carries them: one line each,
// made safe as frameReply makes a handler's fields.
std::string fieldLines(const ResponseWriter& w);

// The server's own reply to a malformed request: "<status> <reason>[: <detail>]" as plain text,
// closing the connection, no Date. With `head` the text is left out, since the client would
// read it as the start of the next reply.
FramedReply refusalReply(int status, std::string_view detail, bool head, std::string& buffer);

}  // namespace vedur::api
