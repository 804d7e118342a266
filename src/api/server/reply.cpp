#include "api/server/reply.hpp"

#include <boost/beast/http/status.hpp>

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

// A handler's header value goes out on one line whatever it holds: a line break in it would let
// request data forge headers of its own.
void appendCleanField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  size_t start = out.size();
  out.append(value);
  // A plain loop: find_first_of with a set of two calls memchr for every byte of the value.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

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
Given appendHandlerFields(std::string& out, const ResponseWriter& w) {
  Given given;
  for (const Header& h : w.headers()) {
    Role role = roleOf(h.name);
    if (role == Role::kConnection) given.close = given.close || hasToken(h.value, "close");
    if (role == Role::kConnection || role == Role::kEncoding) continue;
    given.date = given.date || role == Role::kDate;
    given.type = given.type || role == Role::kType;
    given.length = given.length || role == Role::kLength;
    appendCleanField(out, h.name, h.value);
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

}  // namespace

FramedReply frameReply(const ResponseWriter& w, ReplyShape shape, std::string& buffer) {
  std::string& out = buffer;
  out.clear();
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  appendStatusLine(out, shape.http11, status);
  const Given given = appendHandlerFields(out, w);

  const std::string& body = w.body();
  BodySource* const source = w.source();
  const uint64_t bodySize = source != nullptr ? source->size() : body.size();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const Framing framing = framingFor(bodySize, bodyAllowed, given, shape);
  FramedReply reply;
  reply.close = shape.close || given.close || framing == Framing::kUntilClose;
  if (bodyAllowed && !given.type && bodySize != 0) appendField(out, "Content-Type", kPlainText);
  if (!given.date) appendField(out, "Date", currentHttpDate());
  if (framing == Framing::kLength) {
    out.append("Content-Length: ");
    appendInteger(out, bodySize);
    out.append("\r\n");
  } else if (framing == Framing::kChunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  if (reply.close) {
    out.append("Connection: close\r\n");
  } else if (!shape.http11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");

  if (bodyAllowed && !shape.head && bodySize != 0) {
    if (framing == Framing::kChunked) {
      appendInteger(out, bodySize, 16);
      out.append("\r\n");
      reply.tail = "\r\n0\r\n\r\n";
    }
    if (bodySize <= kLengthLimit && framing != Framing::kChunked) {
      // A small body goes out in the same write as the header.
      if (source == nullptr) {
        out.append(body);
      } else {
        for (std::string_view piece; !(piece = source->next()).empty();) out.append(piece);
      }
    } else if (source == nullptr) {
      reply.body = body;
    } else {
      reply.source = source;
    }
  }
  reply.head = out;
  return reply;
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
