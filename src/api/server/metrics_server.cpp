#include "api/server/metrics_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "api/server/metrics_text.hpp"
#include "support/integer_text.hpp"

namespace vedur::api {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A scrape is one short request; a client that takes longer, or sends more, is cut off.
constexpr auto kScrapeDeadline = std::chrono::seconds(5);
constexpr size_t kHeadLimit = 8 * 1024;
// Collectors scrape one at a time; more at once than this are closed unanswered.
constexpr int kMaxScrapes = 8;

std::string replyOf(std::string_view status, std::string_view type, std::string_view body,
                    bool withBody, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ");
  appendInteger(out, body.size());
  out.append("\r\n").append(extra).append("Connection: close\r\n\r\n");
  if (withBody) out.append(body);
  return out;
}

}  // namespace

std::string metricsReply(std::string_view head, const std::function<std::string()>& render) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return replyOf("400 Bad Request", kText, "bad request\n", true);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool isHead = method == "HEAD";
  if (target != "/metrics") return replyOf("404 Not Found", kText, "not found\n", !isHead);
  if (method != "GET" && !isHead) {
    return replyOf("405 Method Not Allowed", kText, "method not allowed\n", true,
                   "Allow: GET, HEAD\r\n");
  }
  return replyOf("200 OK", kMetricsContentType, render(), !isHead);
}

struct MetricsServer::Impl {
  explicit Impl(std::function<std::string()> r) : render(std::move(r)), io(1) {}

  asio::awaitable<void> acceptLoop();
  void spawnAcceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
  void run();

  std::function<std::string()> render;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  int scrapes = 0;  // only the listener's thread touches it
  std::thread thread;
};

asio::awaitable<void> MetricsServer::Impl::acceptLoop() {
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: the API's clients come first, so wait rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (scrapes >= kMaxScrapes) continue;  // the socket closes as it goes
    ++scrapes;
    asio::co_spawn(io, serve(std::move(socket)), [this](std::exception_ptr) { --scrapes; });
  }
}

asio::awaitable<void> MetricsServer::Impl::serve(tcp::socket socket) {
  asio::steady_timer deadline(io);
  deadline.expires_after(kScrapeDeadline);
  deadline.async_wait([&socket](error_code ec) {
    if (!ec) socket.close(ec);
  });
  asio::streambuf in(kHeadLimit);
  auto [ec, n] =
      co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  std::string reply;
  if (!ec) {
    const std::string_view head(static_cast<const char*>(in.data().data()), n);
    reply = metricsReply(head, render);
  } else if (ec == asio::error::not_found) {
    reply = metricsReply("", render);  // a head past the limit
  }
  if (!reply.empty()) {
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  deadline.cancel();
}

// The thread survives what a scrape throws (a refused allocation, above all): that scrape's
// connection is dropped, and the next is served.
void MetricsServer::Impl::spawnAcceptLoop() {
  asio::co_spawn(io, acceptLoop(), [this](std::exception_ptr failure) {
    if (failure && acceptor->is_open()) spawnAcceptLoop();
  });
}

void MetricsServer::Impl::run() {
  spawnAcceptLoop();
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

MetricsServer::MetricsServer(std::function<std::string()> render)
    : impl_(std::make_unique<Impl>(std::move(render))) {}

MetricsServer::~MetricsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string MetricsServer::listen(uint16_t port) {
  error_code ec;
  tcp::acceptor a(impl_->io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (!a.open(endpoint.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) &&
      !a.bind(endpoint, ec)) {
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return ec.message();
  impl_->acceptor.emplace(std::move(a));
  return {};
}

uint16_t MetricsServer::port() const {
  error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

void MetricsServer::start() {
  if (!impl_->acceptor) return;
  impl_->thread = std::thread([this] { impl_->run(); });
}

}  // namespace vedur::api
