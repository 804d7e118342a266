#include "api/server/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// Beast's parser reads an optional that GCC cannot prove set at -O2 with sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/server/http.hpp"
#include "api/server/router.hpp"
#include "support/http_date.hpp"
#include "support/log.hpp"

namespace vedur::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The request line and header fields together, final empty line included.
constexpr size_t kHeaderLimit = 1048576 + 4096;
constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxReadBuffer = kHeaderLimit + kReadChunk;
// Body bytes a handler left unread that are read and dropped to keep the connection usable.
constexpr uint64_t kUnreadBodyDiscardLimit = 262144;
constexpr size_t kServerOptionsBodyLimit = 4096;
// Bodies up to this size get a Content-Length; longer ones are chunked or close-delimited.
constexpr size_t kLengthLimit = 2048;
// Buffers that grew past this for one request are freed instead of kept for the next.
constexpr size_t kKeptCapacity = 64 * 1024;
constexpr size_t kPooledScratchPerThread = 64;
// How long a closing connection keeps reading what the client still sends, so that bytes left
// unread don't make the kernel answer with a reset that destroys the reply in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Field {
  http::field name;  // http::field::unknown for names the parser has no constant for
  std::string_view nameText;
  std::string_view value;
};

// Drives Beast's HTTP/1 grammar over a header block the connection has already gathered and
// copied into stable storage, so every text it reports (method, target, field names and values)
// is kept as a view: no per-field allocation and no limit on the size of one field. Body bytes
// come through as views into the read buffer, one piece per call to put().
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(std::vector<Field>& fields) : fields_(fields) { fields_.clear(); }

  std::string_view method;
  std::string_view target;
  int version = 0;
  std::string_view piece;  // the body bytes framed by the last put()

  const std::vector<Field>& fields() const { return fields_; }

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int httpVersion, error_code&) override {
    method = methodText;
    target = targetText;
    version = httpVersion;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    // Trailer fields are not header fields, and their texts live in the read buffer, not in the
    // header's storage: they are left out.
    if (is_header_done()) return;
    fields_.push_back(Field{name, nameText, value});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    piece = body;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    piece = body;
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::vector<Field>& fields_;
};

// What a connection needs only while a request is in progress. Idle connections hand it back, so
// thousands of idle keep-alive clients cost little more than their sockets.
struct Scratch {
  beast::flat_buffer in{kMaxReadBuffer};
  std::string header;  // the current request's header block, which the parser's views point into
  std::vector<Field> fields;
  std::string out;
  std::string decodedPath;
  ResponseWriter w;
  std::optional<RequestParser> parser;
};

// Per-thread free lists: a connection takes one on the thread where its request starts and gives
// it back wherever it ends, with no lock and no allocation in the steady state.
class ScratchPool {
 public:
  static std::unique_ptr<Scratch> take() {
    auto& free = list();
    if (free.empty()) return std::make_unique<Scratch>();
    std::unique_ptr<Scratch> s = std::move(free.back());
    free.pop_back();
    return s;
  }

  static void give(std::unique_ptr<Scratch> s) {
    s->parser.reset();
    s->in.clear();
    if (s->in.capacity() > kKeptCapacity) s->in.shrink_to_fit();
    if (s->header.capacity() > kKeptCapacity) std::string().swap(s->header);
    if (s->fields.capacity() > kKeptCapacity / sizeof(Field)) std::vector<Field>().swap(s->fields);
    if (s->out.capacity() > kKeptCapacity) std::string().swap(s->out);
    if (s->decodedPath.capacity() > kKeptCapacity) std::string().swap(s->decodedPath);
    if (s->w.body().capacity() > kKeptCapacity) s->w = ResponseWriter{};
    auto& free = list();
    if (free.size() < kPooledScratchPerThread) free.push_back(std::move(s));
  }

 private:
  static std::vector<std::unique_ptr<Scratch>>& list() {
    thread_local std::vector<std::unique_ptr<Scratch>> free;
    return free;
  }
};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void appendNumber(std::string& out, uint64_t v, int base = 10) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v, base);
  out.append(digits, r.ptr);
}

void appendStatusLine(std::string& out, bool http11, int status) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
}

// A handler's header value goes out on one line whatever it holds: a line break in it would let
// request data forge headers of its own.
void appendFieldValue(std::string& out, std::string_view value) {
  size_t start = out.size();
  out.append(value);
  if (value.find_first_of("\r\n") == std::string_view::npos) return;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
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

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the header block ends (just past its empty line), or npos; scanning resumes at `from`.
// A bare line feed ends the search early too: the parser then refuses the block at once instead
// of the connection waiting for an end that never comes.
size_t findHeaderEnd(std::string_view data, size_t from) {
  for (size_t lf = data.find('\n', from); lf != std::string_view::npos;
       lf = data.find('\n', lf + 1)) {
    if (lf == 0 || data[lf - 1] != '\r') return lf + 1;
    if (lf >= 3 && data[lf - 2] == '\n' && data[lf - 3] == '\r') return lf + 1;
  }
  return std::string_view::npos;
}

// A header line that starts with a space or tab continues the one before (obsolete line
// folding). Unfolded differently by different parsers, it is a way to smuggle fields past one.
bool hasFoldedLine(std::string_view header) {
  for (size_t lf = header.find('\n'); lf != std::string_view::npos && lf + 1 < header.size();
       lf = header.find('\n', lf + 1)) {
    if (header[lf + 1] == ' ' || header[lf + 1] == '\t') return true;
  }
  return false;
}

// The request line ends in "HTTP/" digit "." digit: a version the server could name, but not one
// it speaks. (A line naming 1.0 or 1.1 that the parser refused is malformed somewhere else.)
bool hasVersionForm(std::string_view header) {
  std::string_view line = header.substr(0, header.find("\r\n"));
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 8);
  if (v == "HTTP/1.1" || v == "HTTP/1.0") return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) &&
         line[line.size() - 9] == ' ';
}

std::string formatClient(const ServerSocket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "an unknown client";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text.push_back(':');
  appendNumber(text, endpoint.port());
  return text;
}

class Connection;

class WireRequest final : public Request {
 public:
  WireRequest(Connection& connection, const std::vector<Field>& fields)
      : connection_(connection), fields_(fields) {}

  std::string_view header(std::string_view name) const override {
    for (const Field& f : fields_) {
      if (equalsIgnoreCase(f.nameText, name)) return f.value;
    }
    return {};
  }

  asio::awaitable<std::string_view> readBody() override;

 private:
  Connection& connection_;
  const std::vector<Field>& fields_;
};

class Connection {
 public:
  Connection(ServerSocket socket, const Router& router, Logger& log)
      : socket_(std::move(socket)), router_(router), log_(log) {}

  asio::awaitable<void> run();
  asio::awaitable<std::string_view> readBody();

  std::string client() const { return formatClient(socket_); }

 private:
  enum class Next { kKeepAlive, kClose, kAbort };

  asio::awaitable<Next> serveOne();
  asio::awaitable<std::string_view> readPiece();
  error_code readNow();
  asio::awaitable<error_code> fill();
  template <class Buffers>
  error_code writeNow(const Buffers& buffers, size_t& written);
  template <class Buffers>
  asio::awaitable<error_code> writeRest(const Buffers& buffers, size_t written);
  template <class Buffers>
  asio::awaitable<error_code> writeAll(const Buffers& buffers);
  asio::awaitable<Next> replyMalformed(int status, std::string_view detail);
  asio::awaitable<void> drainUntilEof();
  asio::awaitable<void> closeGracefully();
  void finishReply(bool isHead, bool http11, bool& close, std::string_view& bodyOut,
                   bool& chunkedOut);

  ServerSocket socket_;
  const Router& router_;
  Logger& log_;
  std::unique_ptr<Scratch> scratch_;
  // Where an idle connection's next request starts to arrive. Reading (rather than only waiting
  // for readability) lets the reactor skip re-arming the socket on every request.
  std::array<char, 256> firstBytes_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;
  // The request starts "HEAD ": a refusal then carries no body, which the client would otherwise
  // read as the start of the next reply.
  bool head_ = false;
};

asio::awaitable<std::string_view> WireRequest::readBody() {
  return connection_.readBody();
}

asio::awaitable<void> Connection::run() {
  error_code ec;
  // Reads and writes are tried at once and only wait when the socket says so.
  socket_.non_blocking(true, ec);
  if (ec) co_return;
  for (;;) {
    if (!scratch_ || scratch_->in.size() == 0) {
      if (scratch_) ScratchPool::give(std::move(scratch_));
      // An idle connection holds its socket and a few bytes to start the next request in.
      auto [readError, n] = co_await socket_.async_read_some(asio::buffer(firstBytes_),
                                                             asio::as_tuple(asio::use_awaitable));
      if (readError) break;
      scratch_ = ScratchPool::take();
      auto room = scratch_->in.prepare(std::max(n, kReadChunk));
      std::memcpy(room.data(), firstBytes_.data(), n);
      scratch_->in.commit(n);
    }
    Next next = co_await serveOne();
    if (next == Next::kKeepAlive) continue;
    if (scratch_) ScratchPool::give(std::move(scratch_));
    if (next == Next::kClose) co_await closeGracefully();
    break;
  }
  if (scratch_) ScratchPool::give(std::move(scratch_));
  socket_.close(ec);
}

asio::awaitable<Connection::Next> Connection::serveOne() {
  Scratch& s = *scratch_;
  expectContinue_ = continueSent_ = bodyBroken_ = false;

  // The whole header block is gathered before the parser sees it: the size limit then applies
  // to the block as a whole, and the raw lines can be checked for folding.
  size_t headerEnd = std::string_view::npos;
  size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(s.in.data().data()), s.in.size());
    head_ = data.starts_with("HEAD ");
    headerEnd = findHeaderEnd(data, scanned);
    if (headerEnd != std::string_view::npos) break;
    if (data.size() >= kHeaderLimit) co_return co_await replyMalformed(431, {});
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    error_code readError = readNow();
    if (readError == asio::error::would_block) readError = co_await fill();
    if (readError) co_return Next::kAbort;
  }
  if (headerEnd > kHeaderLimit) co_return co_await replyMalformed(431, {});
  // Handlers see the header's texts until their reply is written, while body reads move the
  // read buffer: the header gets a home of its own.
  s.header.assign(static_cast<const char*>(s.in.data().data()), headerEnd);
  s.in.consume(headerEnd);
  if (hasFoldedLine(s.header)) co_return co_await replyMalformed(400, "folded header line");

  RequestParser& parser = s.parser.emplace(s.fields);
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(boost::none);
  error_code ec;
  parser.put(asio::buffer(s.header), ec);
  if (ec == http::error::bad_version && hasVersionForm(s.header)) {
    co_return co_await replyMalformed(505, {});
  }
  if (ec || !parser.is_header_done()) co_return co_await replyMalformed(400, {});
  bool http11 = parser.version == 11;

  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view length, encoding, expect;
  for (const Field& field : parser.fields()) {
    switch (field.name) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length:
        ++lengths;
        length = field.value;
        break;
      case http::field::transfer_encoding:
        ++encodings;
        encoding = field.value;
        break;
      case http::field::expect:
        expect = field.value;
        break;
      default:
        break;
    }
  }
  // Framing that two parsers could read two ways is refused rather than guessed at.
  if (lengths > 1) co_return co_await replyMalformed(400, "repeated Content-Length");
  if (lengths == 1 && !allDigits(length)) {
    co_return co_await replyMalformed(400, "bad Content-Length");
  }
  if (lengths > 0 && encodings > 0) {
    co_return co_await replyMalformed(400, "both Content-Length and Transfer-Encoding");
  }
  if (encodings > 1 || (encodings == 1 && !equalsIgnoreCase(encoding, "chunked"))) {
    co_return co_await replyMalformed(501, "unsupported transfer encoding");
  }
  if (hosts > 1) co_return co_await replyMalformed(400, "repeated Host");
  if (hosts == 0 && http11) co_return co_await replyMalformed(400, "missing Host");
  if (!expect.empty()) {
    if (!equalsIgnoreCase(expect, "100-continue")) co_return co_await replyMalformed(417, {});
    // A 1.0 client knows no interim replies; it sends its body without waiting for one.
    expectContinue_ = http11 && !parser.is_done();
  }

  std::string_view method = parser.method;
  RouteDecision decision = router_.route(method, parser.target, s.decodedPath);
  if (decision.outcome == RouteDecision::Outcome::kBadTarget) {
    co_return co_await replyMalformed(400, "bad percent escape in path");
  }

  ResponseWriter& w = s.w;
  w.reset();
  if (decision.outcome == RouteDecision::Outcome::kHandler) {
    WireRequest request(*this, parser.fields());
    request.method = method;
    request.path = decision.path;
    request.rawQuery = decision.rawQuery;
    bool threw = false;
    std::string failure;
    try {
      co_await decision.route->handler(w, request);
    } catch (const std::exception& e) {
      threw = true;
      failure = e.what();
    } catch (...) {
      threw = true;
      failure = "unknown exception";
    }
    if (threw) {
      log_.log("API server: request from " + client() + " failed: " + failure);
      co_return Next::kAbort;
    }
  } else {
    if (decision.outcome == RouteDecision::Outcome::kServerOptions) {
      size_t read = 0;
      while (read < kServerOptionsBodyLimit) {
        std::string_view piece = co_await readBody();
        if (piece.empty()) break;
        read += piece.size();
      }
    }
    writeRoutingReply(decision, w);
  }

  bool close = !parser.keep_alive();
  // Chunked coding is unknown to HTTP/1.0: a 1.0 sender or intermediary that used it anyway may
  // frame what follows differently, so nothing more is read from this connection.
  if (encodings > 0 && !http11) close = true;
  if (!parser.is_done() && !bodyBroken_) {
    auto remaining = parser.content_length_remaining();
    if (expectContinue_ && !continueSent_) {
      // The client waits before sending its body; it is told to give up on this connection.
      close = true;
    } else if (remaining && *remaining >= kUnreadBodyDiscardLimit) {
      close = true;
    } else {
      // Reading goes on past the limit's last byte: a chunked body ends with framing that holds
      // no data, and only once that is read is nothing left unread.
      uint64_t discarded = 0;
      while (discarded <= kUnreadBodyDiscardLimit) {
        std::string_view piece = co_await readPiece();
        if (piece.empty()) break;
        discarded += piece.size();
      }
      if (discarded > kUnreadBodyDiscardLimit || !parser.is_done()) close = true;
    }
  }
  if (bodyBroken_) close = true;

  std::string_view body;
  bool chunked = false;
  finishReply(method == "HEAD", http11, close, body, chunked);
  // Replies usually fit the socket's send buffer: one write, no suspension.
  error_code writeError;
  size_t written = 0;
  static constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
  std::array<asio::const_buffer, 3> parts{asio::buffer(s.out), asio::buffer(body),
                                          asio::buffer(kLastChunk)};
  if (body.empty()) {
    asio::const_buffer head = asio::buffer(s.out);
    writeError = writeNow(head, written);
    if (writeError == asio::error::would_block) writeError = co_await writeRest(head, written);
  } else {
    std::span<const asio::const_buffer> all(parts.data(), chunked ? 3 : 2);
    writeError = writeNow(all, written);
    if (writeError == asio::error::would_block) writeError = co_await writeRest(all, written);
  }
  if (writeError) co_return Next::kAbort;
  co_return close ? Next::kClose : Next::kKeepAlive;
}

void Connection::finishReply(bool isHead, bool http11, bool& close, std::string_view& bodyOut,
                             bool& chunkedOut) {
  const ResponseWriter& w = scratch_->w;
  std::string& out = scratch_->out;
  out.clear();
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  appendStatusLine(out, http11, status);

  bool hasDate = false, hasType = false, hasLength = false;
  for (const Header& h : w.headers()) {
    switch (h.name.size()) {
      case 4:
        hasDate = hasDate || equalsIgnoreCase(h.name, "Date");
        break;
      case 10:
        // Whether the connection stays open is decided here; a handler may only ask to close.
        if (equalsIgnoreCase(h.name, "Connection")) {
          if (hasToken(h.value, "close")) close = true;
          continue;
        }
        break;
      case 12:
        hasType = hasType || equalsIgnoreCase(h.name, "Content-Type");
        break;
      case 14:
        hasLength = hasLength || equalsIgnoreCase(h.name, "Content-Length");
        break;
      case 17:
        if (equalsIgnoreCase(h.name, "Transfer-Encoding")) continue;  // framing is ours
        break;
      default:
        break;
    }
    out.append(h.name);
    out.append(": ");
    appendFieldValue(out, h.value);
    out.append("\r\n");
  }

  const std::string& body = w.body();
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed && !hasType && !body.empty()) {
    out.append("Content-Type: ");
    out.append(kPlainText);
    out.append("\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(currentHttpDate());
    out.append("\r\n");
  }
  chunkedOut = false;
  if (bodyAllowed && !hasLength) {
    if (body.size() <= kLengthLimit) {
      if (!(isHead && body.empty())) {
        out.append("Content-Length: ");
        appendNumber(out, body.size());
        out.append("\r\n");
      }
    } else if (!isHead) {
      if (http11) {
        out.append("Transfer-Encoding: chunked\r\n");
        chunkedOut = true;
      } else {
        close = true;  // the end of the body is the end of the connection
      }
    }
  }
  if (close) {
    out.append("Connection: close\r\n");
  } else if (!http11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");

  bodyOut = {};
  if (!bodyAllowed || isHead || body.empty()) return;
  if (chunkedOut) {
    appendNumber(out, body.size(), 16);
    out.append("\r\n");
    bodyOut = body;
  } else if (body.size() <= kLengthLimit) {
    out.append(body);  // small bodies go out in the same buffer as the header
  } else {
    bodyOut = body;
  }
}

asio::awaitable<Connection::Next> Connection::replyMalformed(int status, std::string_view detail) {
  std::string& out = scratch_->out;
  std::string text(std::to_string(status));
  text.push_back(' ');
  text.append(reasonPhrase(status));
  if (!detail.empty()) {
    text.append(": ");
    text.append(detail);
  }
  out.clear();
  appendStatusLine(out, true, status);
  out.append("Content-Type: ");
  out.append(kPlainText);
  out.append("\r\nConnection: close\r\nContent-Length: ");
  appendNumber(out, text.size());
  out.append("\r\n\r\n");
  if (!head_) out.append(text);
  if (co_await writeAll(asio::buffer(out))) co_return Next::kAbort;
  co_return Next::kClose;
}

asio::awaitable<std::string_view> Connection::readBody() {
  RequestParser& parser = *scratch_->parser;
  if (parser.is_done() || bodyBroken_) co_return std::string_view{};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (co_await writeAll(asio::buffer(kContinue))) {
      bodyBroken_ = true;
      co_return std::string_view{};
    }
  }
  co_return co_await readPiece();
}

// A failure here (the client went away, or broke the body's framing) ends the body early and
// marks the connection for closing after the reply: to the handler it is just a short body.
asio::awaitable<std::string_view> Connection::readPiece() {
  RequestParser& parser = *scratch_->parser;
  beast::flat_buffer& in = scratch_->in;
  for (;;) {
    if (parser.is_done() || bodyBroken_) co_return std::string_view{};
    if (in.size() > 0) {
      parser.piece = {};
      error_code ec;
      size_t used = parser.put(in.data(), ec);
      // The piece points into the consumed bytes, which stay in place until the next read.
      in.consume(used);
      if (ec && ec != http::error::need_more) {
        bodyBroken_ = true;
        co_return std::string_view{};
      }
      std::string_view piece = parser.piece;
      if (!piece.empty()) co_return piece;
      if (used > 0) continue;
    }
    if (co_await fill()) {
      bodyBroken_ = true;
      co_return std::string_view{};
    }
  }
}

// Takes what the socket already holds into the read buffer without waiting: would_block when
// nothing has arrived. A full buffer doubles, up to the header allowance.
error_code Connection::readNow() {
  beast::flat_buffer& in = scratch_->in;
  size_t room = in.capacity() - in.size();
  size_t want = room >= 1024 ? room : std::max(in.capacity(), kReadChunk);
  want = std::min(want, in.max_size() - in.size());
  if (want == 0) return asio::error::no_buffer_space;
  error_code ec;
  size_t n = socket_.read_some(in.prepare(want), ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (!ec) in.commit(n);
  return ec;
}

asio::awaitable<error_code> Connection::fill() {
  for (;;) {
    error_code ec = readNow();
    if (ec != asio::error::would_block) co_return ec;
    auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (waitError) co_return waitError;
  }
}

// Writes what the socket takes now; would_block when some remains.
template <class Buffers>
error_code Connection::writeNow(const Buffers& buffers, size_t& written) {
  error_code ec;
  written = socket_.write_some(buffers, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (!ec && written < asio::buffer_size(buffers)) ec = asio::error::would_block;
  return ec;
}

template <class Buffers>
asio::awaitable<error_code> Connection::writeRest(const Buffers& buffers, size_t written) {
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  auto [ec, n] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

template <class Buffers>
asio::awaitable<error_code> Connection::writeAll(const Buffers& buffers) {
  size_t written = 0;
  error_code ec = writeNow(buffers, written);
  if (ec == asio::error::would_block) ec = co_await writeRest(buffers, written);
  co_return ec;
}

asio::awaitable<void> Connection::drainUntilEof() {
  char sink[1024];
  for (;;) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

asio::awaitable<void> Connection::closeGracefully() {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(socket_.get_executor(), kLingerTime);
    co_await (drainUntilEof() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  socket_.close(ec);
}

}  // namespace

asio::awaitable<void> serveConnection(ServerSocket socket, const Router& router, Logger& log) {
  Connection connection(std::move(socket), router, log);
  std::string failure;
  try {
    co_await connection.run();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty())
    log.log("API server: connection from " + connection.client() + " failed: " + failure);
}

}  // namespace vedur::api
