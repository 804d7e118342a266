#include "api/server/server.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "api/server/connection.hpp"
#include "api/server/connection_memory.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/router.hpp"
#include "consensus/pos/registry.hpp"
#include "support/address_book.hpp"
#include "support/log.hpp"
#include "support/memory_watch.hpp"

namespace vedur::api {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accept failures (most often running out of descriptors) are retried after a pause that grows
// while they last, so the server neither spins nor gives up.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

}  // namespace

unsigned availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Connections are accepted on a thread of their own. The I/O library keeps a small record for
// every socket it has seen, allocated on the accepting thread and never freed; the allocator
// gives each thread its own heap, so on this thread those records are packed together. Accepted
// on a serving thread, they were spread among the short-lived allocations of the requests served
// meanwhile, and after a burst of connections had closed those kept partly used pages resident.
struct HttpServer::Impl {
  Impl(std::vector<Route> routes, Logger& log, unsigned threads, ConnectionMemory* memory)
      : router(std::move(routes)),
        log(log),
        memory(memory != nullptr ? *memory : ownMemory),
        threads(std::max(1u, threads)),
        io(static_cast<int>(this->threads)),
        acceptIo(1),
        ioReactor(io) {}

  asio::awaitable<void> acceptLoop();
  void serve(asio::io_context& context);

  // Declared before the io_contexts: connections still suspended when they are destroyed use
  // them.
  Router router;
  Logger& log;
  MemoryBudget ownBudget;
  MemoryShare ownShare{ownBudget, MemoryBudget::kUnlimited};
  ConnectionMemory ownMemory{ownShare, nullptr};
  ConnectionMemory& memory;
  unsigned threads;
  asio::io_context io;        // the connections
  asio::io_context acceptIo;  // the acceptor alone
  // Made with the server: the serving context's reactor needs descriptors of its own, and made at
  // the first accepted connection instead it would fail when that came with none left.
  asio::steady_timer ioReactor;
  std::optional<tcp::acceptor> acceptor;
  std::thread background;
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  asio::steady_timer pause(acceptIo);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The socket belongs to the serving threads' context from the start.
    auto [ec, socket] = co_await acceptor->async_accept(io, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      error_code ignored;
      // Replies are written whole; holding a small one back for an acknowledgement only adds
      // latency, and pipelined replies would wait on the client's delayed ACK.
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
      socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
      serveConnection(std::move(socket), router, log, memory);
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    backoff = backoff.count() == 0
                  ? kFirstAcceptBackoff
                  : std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
    log.log("API server: accepting a connection failed: " + ec.message() + "; retrying in " +
            std::to_string(backoff.count()) + " ms");
    pause.expires_after(backoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void HttpServer::Impl::serve(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // Connections catch their own failures; whatever still gets here must not end serving.
      log.log(std::string("API server: ") + e.what());
    } catch (...) {
      log.log("API server: unknown failure");
    }
  }
}

HttpServer::HttpServer(std::vector<Route> routes, Logger& log, unsigned threads,
                       ConnectionMemory* memory)
    : impl_(std::make_unique<Impl>(std::move(routes), log, threads, memory)) {}

HttpServer::~HttpServer() {
  stop();
}

std::string HttpServer::listen(uint16_t port) {
  auto open = [&](const tcp::endpoint& endpoint, error_code& ec) {
    tcp::acceptor a(impl_->acceptIo);
    if (a.open(endpoint.protocol(), ec)) return a;
    if (endpoint.protocol() == tcp::v6()) {
      if (a.set_option(asio::ip::v6_only(false), ec)) return a;
    }
    if (a.set_option(tcp::acceptor::reuse_address(true), ec)) return a;
    if (a.bind(endpoint, ec)) return a;
    a.listen(asio::socket_base::max_listen_connections, ec);
    return a;
  };
  error_code ec;
  tcp::acceptor a = open(tcp::endpoint(tcp::v6(), port), ec);
  if (ec == asio::error::address_family_not_supported ||
      ec == boost::system::errc::address_not_available ||
      ec == asio::error::operation_not_supported) {
    a = open(tcp::endpoint(tcp::v4(), port), ec);
  }
  if (ec) return ec.message();
  impl_->acceptor.emplace(std::move(a));
  return {};
}

uint16_t HttpServer::port() const {
  error_code ec;
  if (!impl_->acceptor) return 0;
  return impl_->acceptor->local_endpoint(ec).port();
}

void HttpServer::run() {
  // Between connections the serving threads have nothing to wait on but stop().
  auto work = asio::make_work_guard(impl_->io);
  std::vector<std::thread> extra;
  if (impl_->acceptor) {
    asio::co_spawn(impl_->acceptIo, impl_->acceptLoop(), asio::detached);
    extra.emplace_back([this] { impl_->serve(impl_->acceptIo); });
  }
  for (unsigned i = 1; i < impl_->threads; ++i)
    extra.emplace_back([this] { impl_->serve(impl_->io); });
  impl_->serve(impl_->io);
  for (auto& t : extra) t.join();
}

void HttpServer::runInBackground() {
  impl_->background = std::thread([this] { run(); });
}

void HttpServer::stop() {
  impl_->acceptIo.stop();
  impl_->io.stop();
  if (impl_->background.joinable()) impl_->background.join();
}

void StartServer(pos::Registry& registry, Logger& log) {
  // Connections count what they hold in the budget of the state, within their share of it, and
  // refusals of either kind are reported in one place.
  MemoryBudget& budget = registry.book()->budget();
  MemoryWatch watch(budget, log);
  MemoryShare share(budget, connectionShareOf(budget.limit()), connectionReserveOf(budget.limit()));
  ConnectionMemory memory{share, &watch};
  HttpServer server(nodeRoutes(registry, &watch), log, availableCpus(), &memory);
  if (std::string failure = server.listen(kApiPort); !failure.empty()) {
    log.log("API server: cannot listen on port " + std::to_string(kApiPort) + ": " + failure);
    return;
  }
  server.run();
}

}  // namespace vedur::api
