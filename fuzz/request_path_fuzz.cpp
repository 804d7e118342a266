// Fuzzes the whole request path: the input is one client connection's byte stream, served by the
// connection loop over a socket pair, routed to the node's own handlers and registry. Every reply
// must be HTTP that a strict parser reads whole; the replies line up with the requests a strict
// parser finds in the input; and the same bytes delivered in small pieces must get byte-for-byte
// the same replies (the Date header's value aside).
//
// Each run starts from a fresh registry holding validators, delegations and distributed rewards,
// so claims find records (and one address's claim is long enough to go out chunked, or to a 1.0
// client close-delimited). A fresh registry per run rather than one per process: the two runs of
// one input must start from the same state to be compared, and a crash then replays from its
// input alone.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/beast_parser.hpp"
#include "api/server/connection.hpp"
#include "api/server/connection_memory.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/request_parser.hpp"
#include "api/server/router.hpp"
#include "consensus/pos/node_state.hpp"
#include "consensus/pos/registry.hpp"
#include "support/log.hpp"
#include "token/token.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The server's allowance for a request line and header fields together.
constexpr std::uint32_t kHeaderLimit = vedur::api::kHeaderBlockLimit;

[[noreturn]] void fail(const std::string& what, std::string_view replies = {}) {
  std::string message = "check failed: " + what;
  if (!replies.empty()) message += "\nreplies:\n" + std::string(replies);
#ifdef VEDUR_FUZZ_REPLAY
  // The unit test that replays kept inputs reports the failure as its own and goes on.
  throw std::runtime_error(message);
#else
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
#endif
}

void check(bool ok, const char* what, std::string_view replies = {}) {
  if (!ok) fail(what, replies);
}

// The log goes to an anonymous file: the server logs only when a handler or a connection fails
// abruptly, which no input may cause.
class CheckedLog {
 public:
  CheckedLog() : fd_(memfd_create("request_path_log", MFD_CLOEXEC)), log_(fd_) {
    check(fd_ >= 0, "memfd_create");
  }
  vedur::Logger& logger() { return log_; }
  void expectEmpty() {
    off_t size = lseek(fd_, 0, SEEK_END);
    if (size == 0) return;
    std::string text(static_cast<size_t>(size), '\0');
    ssize_t n = pread(fd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Emptied, so a replay of further inputs is judged on its own.
    (void)!ftruncate(fd_, 0);
    lseek(fd_, 0, SEEK_SET);
    fail("the server logged a failure: " + text);
  }

 private:
  int fd_;
  vedur::Logger log_;
};

// The state every run starts from: a validator "V" with delegations from "D" and, eighty times,
// from "big", and the epoch-1 rewards already recorded.
struct Node {
  vedur::pos::NodeState state;
  vedur::pos::Registry& registry = state.registry;
  vedur::token::Token& token = *state.token;
  vedur::api::Router router{vedur::api::nodeRoutes(registry, state.budget)};
  vedur::MemoryBudget budget;
  vedur::MemoryShare share{budget, vedur::MemoryBudget::kUnlimited};
  vedur::api::ConnectionMemory memory{share};
  vedur::api::ConnectionRoom room{memory, 4096};

  Node() {
    check(registry.StakeTokens("V", "", 1000000, "validator").ok(), "seed validator");
    check(registry.StakeTokens("D", "V", 500000, "delegator").ok(), "seed delegation");
    for (int i = 0; i < 80; ++i) {
      check(registry.StakeTokens("big", "V", 1000000, "delegator").ok(), "seed big delegation");
    }
    check(registry.DistributeRewards(1, token).size() == 82, "seed rewards");
  }
};

// Serves `input` on one connection and returns every byte the server wrote before closing it.
// With `rng`, the input goes over in pieces of 1 to 64 bytes, the server running between them;
// otherwise as fast as the socket takes it.
std::string serve(std::string_view input, CheckedLog& log, std::minstd_rand* rng) {
  Node node;
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int client = fds[1];

  asio::io_context io(1);
  vedur::api::ServerSocket socket(io);
  error_code ec;
  // A stream socket of any family serves: the connection only reads, writes and shuts down.
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  check(!ec, "assign");
  // The connection is the context's only work: once it has ended, the context stops.
  // Its fixed cost is the accepting thread's to charge, and the room's to get back.
  node.room.share().take(vedur::api::kConnectionCost);
  vedur::api::serveConnection(std::move(socket), node.router, log.logger(), node.room);
  bool finished = false;

  std::string out;
  size_t sent = 0;
  bool writeShut = false, eof = false;
  char buffer[65536];
  while (!finished || !eof) {
    bool progress = io.poll() > 0;
    finished = io.stopped();
    if (!writeShut) {
      size_t want = input.size() - sent;
      if (rng && want > 0) want = std::min<size_t>(want, 1 + (*rng)() % 64);
      if (want > 0) {
        ssize_t n = ::send(client, input.data() + sent, want, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          progress = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          sent = input.size();  // the server has stopped reading: the rest goes nowhere
        }
      }
      if (sent == input.size()) {
        ::shutdown(client, SHUT_WR);
        writeShut = progress = true;
      }
    }
    if (!eof) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        progress = true;
      } else if (n == 0 || errno == ECONNRESET) {
        eof = progress = true;
      } else {
        check(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR, "recv");
      }
    }
    // Nothing moved: the server can only be waiting for its lingering close to time out. If
    // nothing happens for far longer than that, it waits for something that will never come.
    if (!progress && io.run_one_for(std::chrono::seconds(5)) == 0) {
      fail("the server stalled with the client's side shut", out);
    }
  }
  ::close(client);
  io.run();
  log.expectEmpty();
  return out;
}

// The requests a strict parser finds in the input, in order, each once its header is complete:
// the server must answer them in this order, and only these.
struct Sent {
  std::string method;
  int version;
};

class RequestScanner final : public http::basic_parser<true> {
 public:
  std::vector<Sent>& found;
  explicit RequestScanner(std::vector<Sent>& f) : found(f) {}

 private:
  std::string method_;
  int version_ = 0;
  void on_request_impl(http::verb, beast::string_view method, beast::string_view, int version,
                       error_code&) override {
    method_.assign(method.data(), method.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override { found.push_back(Sent{method_, version_}); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

struct Scan {
  std::vector<Sent> requests;
  // What follows the last of them starts "HEAD ": its client reads a refusal without a body.
  bool restIsHead = false;
};

Scan scanRequests(std::string_view input) {
  Scan scan;
  std::vector<Sent>& found = scan.requests;
  size_t at = 0;
  while (at < input.size()) {
    const size_t start = at;
    scan.restIsHead = input.substr(start).starts_with("HEAD ");
    RequestScanner scanner(found);
    scanner.header_limit(kHeaderLimit);
    scanner.body_limit(boost::none);
    scanner.eager(true);
    error_code ec;
    while (!scanner.is_done() && at < input.size()) {
      size_t used = scanner.put(asio::buffer(input.data() + at, input.size() - at), ec);
      at += used;
      if ((ec && ec != http::error::need_more) || used == 0) return scan;
    }
    if (!scanner.is_done()) break;
    scan.restIsHead = false;
  }
  return scan;
}

// Reads the replies one after another as a client that sent `requests` would.
void checkReplies(std::string_view out, const Scan& scan) {
  const std::vector<Sent>& requests = scan.requests;
  size_t at = 0;
  size_t answered = 0;  // final replies so far
  bool closed = false;
  while (at < out.size()) {
    check(!closed, "bytes after the reply that ended the connection", out);
    const Sent* request = answered < requests.size() ? &requests[answered] : nullptr;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (request ? request->method == "HEAD" : scan.restIsHead) parser.skip(true);
    error_code ec;
    while (!parser.is_done()) {
      size_t used = parser.put(asio::buffer(out.data() + at, out.size() - at), ec);
      at += used;
      if (ec && ec != http::error::need_more) {
        fail("reply refused by a strict parser: " + ec.message(), out);
      }
      if (used == 0) break;  // it needs bytes that never came, or it reads to the end
    }
    bool closeDelimited = false;
    if (!parser.is_done()) {
      check(parser.is_header_done(), "the connection ended inside a reply's header", out);
      parser.put_eof(ec);
      if (ec) fail("the connection ended inside a reply: " + ec.message(), out);
      closeDelimited = true;
    }
    const auto& reply = parser.get();
    const int status = reply.result_int();
    check(!reply.reason().empty(), "a status without a reason phrase", out);

    if (status / 100 == 1) {
      check(status == 100 && reply.version() == 11, "an interim reply other than 100 Continue",
            out);
      check(request && request->version == 11, "100 Continue to a request that cannot take it",
            out);
      check(reply.begin() == reply.end(), "100 Continue with header fields", out);
      continue;
    }
    ++answered;
    // A 1.0 request may be answered in either version: a refusal before routing (the only kind
    // of reply without a Date) goes out as 1.1, the server's own version, and ends the
    // connection; everything routed goes out in the request's version.
    const bool routed = reply.count(http::field::date) == 1;
    check(reply.version() == 11 || (reply.version() == 10 && request && request->version == 10),
          "the reply's version does not fit the request's", out);
    if (routed && request) {
      check(static_cast<int>(reply.version()) == request->version,
            "a routed reply in another version", out);
    }
    if (!routed) check(!parser.keep_alive(), "a refusal that keeps the connection", out);
    check(reply.count(http::field::content_length) <= 1, "repeated Content-Length", out);
    if (parser.chunked()) {
      check(reply.version() == 11, "chunked reply to a 1.0 request", out);
      check(reply.count(http::field::content_length) == 0, "chunked reply with a length", out);
    }
    if (closeDelimited) {
      check(reply.version() == 10, "1.1 reply framed by the end of the connection", out);
      check(!parser.keep_alive(), "close-delimited reply that keeps the connection", out);
    }
    if (!request) {
      // The strict parser found no complete request here: the server must refuse it and close.
      check(status >= 400, "a request a strict parser refuses was served", out);
      check(!parser.keep_alive(), "a refused request left the connection open", out);
    }
    closed = !parser.keep_alive();
  }
}

// The replies with each Date header's value blanked: the two runs of one input may straddle a
// second.
std::string withoutDates(std::string out) {
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (size_t at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    size_t end = out.find("\r\n", at + kDate.size());
    if (end == std::string::npos) break;
    out.replace(at + kDate.size(), end - at - kDate.size(), "-");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CheckedLog log;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string whole = serve(input, log, nullptr);
  checkReplies(whole, scanRequests(input));

  std::minstd_rand rng(static_cast<uint32_t>(std::hash<std::string_view>{}(input)));
  std::string pieces = serve(input, log, &rng);
  if (withoutDates(whole) != withoutDates(pieces)) {
    fail("replies depend on how the input was cut:\n--- whole\n" + whole + "\n--- in pieces\n" +
         pieces);
  }
  return 0;
}
