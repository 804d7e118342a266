#include "api/server/reply.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "support/ascii.hpp"
#include "support/http_date.hpp"
#include "support/integer_text.hpp"

namespace vedur::api {

namespace {

// Bodies up to this size get a Content-Length; longer ones are chunked or close-delimited.
constexpr size_t kLengthLimit = 2048;

// Empty for a status without a phrase of its own.
std::string_view reasonPhrase(int status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  return http::obsolete_reason(known);
}

void appendStatusLine(std::string& out, bool http11, int status) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendInteger(out, status);
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// A reply's head written into room made for it beforehand: its longest form is counted first, so
// that each piece is one copy, not an append that checks and may grow the string.
class HeadText {
 public:
  HeadText(std::string& out, size_t room) : out_(out) {
    out_.resize(room);
    next_ = out_.data();
    end_ = next_ + room;
  }

  void put(std::string_view text) {
    if (text.size() > static_cast<size_t>(end_ - next_)) grow(text.size());
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    next_ += text.size();
  }
  void putInteger(uint64_t value, int base = 10) {
    char digits[kNumber];
    put({digits,
         static_cast<size_t>(std::to_chars(digits, digits + kNumber, value, base).ptr - digits)});
  }
  void putField(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  // A handler's value goes out on one line whatever it holds: a line break in it would let
  // request data forge headers of its own.
  void putCleanField(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    char* const start = next_;
    put(value);
    for (char* c = start; c != next_; ++c) {
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
    put("\r\n");
  }
  // Gives the string back holding what was written.
  std::string_view finish() {
    out_.resize(static_cast<size_t>(next_ - out_.data()));
    return out_;
  }

  // What each part may take at most.
  static constexpr size_t kStatusLine = sizeof "HTTP/1.1 999 \r\n";
  static constexpr size_t kNumber = 20;  // the digits of a uint64_t
  static size_t fieldRoom(std::string_view name, std::string_view value) {
    return name.size() + value.size() + 4;
  }

 private:
  // Only where the count fell short: a body source that gave more than it said.
  void grow(size_t more) {
    const size_t at = static_cast<size_t>(next_ - out_.data());
    out_.resize(at + more + (end_ - next_));
    next_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* next_;
  char* end_;
};

bool hasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

// The handler's fields the server looks at; every other field goes out as the handler set it.
enum class Role { kOther, kDate, kType, kLength, kConnection, kEncoding };

// The five names differ in length, so one comparison settles it.
Role roleOf(std::string_view name) {
  const auto is = [&](std::string_view known, Role role) {
    return equalsIgnoreCase(name, known) ? role : Role::kOther;
  };
  switch (name.size()) {
    case 4:
      return is("Date", Role::kDate);
    case 10:
      return is("Connection", Role::kConnection);
    case 12:
      return is("Content-Type", Role::kType);
    case 14:
      return is("Content-Length", Role::kLength);
    case 17:
      return is("Transfer-Encoding", Role::kEncoding);
    default:
      return Role::kOther;
  }
}

// What the handler's own fields settle for the fields the server adds.
struct Given {
  bool date = false, type = false, length = false;
  bool close = false;  // the handler asked for the connection to end
};

// Copies the handler's fields, made safe, except those whose meaning is the server's: whether the
// connection stays open is decided here (a handler may only ask to close), and so is the framing.
Given appendHandlerFields(HeadText& out, const ResponseWriter& w) {
  Given given;
  for (const Header& h : w.headers()) {
    Role role = roleOf(h.name);
    if (role == Role::kConnection) given.close = given.close || hasToken(h.value, "close");
    if (role == Role::kConnection || role == Role::kEncoding) continue;
    given.date = given.date || role == Role::kDate;
    given.type = given.type || role == Role::kType;
    given.length = given.length || role == Role::kLength;
    out.putCleanField(h.name, h.value);
  }
  return given;
}

// How the client learns where the body ends.
enum class Framing {
  kNone,        // no framing field: no body, a HEAD reply, or the handler's own length
  kLength,      // Content-Length
  kChunked,     // one chunk, then the last chunk
  kUntilClose,  // the end of the connection (HTTP/1.0 knows no chunks)
};

Framing framingFor(uint64_t bodySize, bool bodyAllowed, const Given& given, ReplyShape shape) {
  if (!bodyAllowed || given.length) return Framing::kNone;
  if (bodySize <= kLengthLimit)
    return shape.head && bodySize == 0 ? Framing::kNone : Framing::kLength;
  if (shape.head) return Framing::kNone;
  return shape.http11 ? Framing::kChunked : Framing::kUntilClose;
}

// The most the head can take beside the handler's fields: the status line and the fields the
// server adds, each in its longest form, and the chunk size line.
size_t headRoom(std::string_view reason, std::string_view date) {
  return HeadText::kStatusLine + reason.size() + HeadText::fieldRoom("Content-Type", kPlainText) +
         HeadText::fieldRoom("Date", date) + HeadText::fieldRoom("Content-Length", "") +
         HeadText::kNumber + HeadText::fieldRoom("Transfer-Encoding", "chunked") +
         HeadText::fieldRoom("Connection", "keep-alive") + 2 + HeadText::kNumber + 2;
}

// The framing fields and the end of the head.
void putFraming(HeadText& out, Framing framing, uint64_t bodySize, bool close, bool http11) {
  if (framing == Framing::kLength) {
    out.put("Content-Length: ");
    out.putInteger(bodySize);
    out.put("\r\n");
  } else if (framing == Framing::kChunked) {
    out.put("Transfer-Encoding: chunked\r\n");
  }
  if (close) {
    out.put("Connection: close\r\n");
  } else if (!http11) {
    out.put("Connection: keep-alive\r\n");
  }
  out.put("\r\n");
}

}  // namespace

FramedReply frameReply(const ResponseWriter& w, ReplyShape shape, std::string& buffer) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  const std::string_view reason = reasonPhrase(status);
  const std::string& body = w.body();
  BodySource* const source = w.source();
  const uint64_t bodySize = source != nullptr ? source->size() : body.size();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const bool bodyInline = bodyAllowed && !shape.head && bodySize != 0 && bodySize <= kLengthLimit;

  const std::string_view date = currentHttpDate();
  size_t room = headRoom(reason, date) + (bodyInline ? bodySize : 0);
  for (const Header& h : w.headers()) room += HeadText::fieldRoom(h.name, h.value);
  HeadText out(buffer, room + w.frameFields().size());
  out.put(shape.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.putInteger(static_cast<uint64_t>(status));
  out.put(" ");
  out.put(reason);
  out.put("\r\n");
  // Made safe when the route was made; none of its fields is one the server decides.
  out.put(w.frameFields());
  const Given given = appendHandlerFields(out, w);

  const Framing framing = framingFor(bodySize, bodyAllowed, given, shape);
  FramedReply reply;
  reply.close = shape.close || given.close || framing == Framing::kUntilClose;
  if (bodyAllowed && !given.type && bodySize != 0) out.putField("Content-Type", kPlainText);
  if (!given.date) out.putField("Date", date);
  putFraming(out, framing, bodySize, reply.close, shape.http11);

  if (bodyAllowed && !shape.head && bodySize != 0) {
    if (framing == Framing::kChunked) {
      out.putInteger(bodySize, 16);
      out.put("\r\n");
      reply.tail = "\r\n0\r\n\r\n";
    }
    if (bodySize <= kLengthLimit && framing != Framing::kChunked) {
      // A small body goes out in the same write as the header.
      if (source == nullptr) {
        out.put(body);
      } else {
        for (std::string_view piece; !(piece = source->next()).empty();) out.put(piece);
      }
    } else if (source == nullptr) {
      reply.body = body;
    } else {
      reply.source = source;
    }
  }
  reply.head = out.finish();
  return reply;
}

std::string fieldLines(const ResponseWriter& w) {
  size_t room = 0;
  for (const Header& h : w.headers()) room += HeadText::fieldRoom(h.name, h.value);
  std::string text;
  HeadText out(text, room);
  for (const Header& h : w.headers()) out.putCleanField(h.name, h.value);
  out.finish();
  return text;
}

FramedReply refusalReply(int status, std::string_view detail, bool head, std::string& buffer) {
  std::string text;
  appendInteger(text, status);
  text.push_back(' ');
  text.append(reasonPhrase(status));
  if (!detail.empty()) {
    text.append(": ");
    text.append(detail);
  }
  std::string& out = buffer;
  out.clear();
  appendStatusLine(out, true, status);
  appendField(out, "Content-Type", kPlainText);
  out.append("Connection: close\r\nContent-Length: ");
  appendInteger(out, text.size());
  out.append("\r\n\r\n");
  if (!head) out.append(text);
  return FramedReply{out, {}, {}, true};
}

}  // namespace vedur::api
