#include "api/server/server.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api/server/buffer_pool.hpp"
#include "api/server/connection.hpp"
#include "api/server/connection_memory.hpp"
#include "api/server/endpoints.hpp"
#include "api/server/metrics_server.hpp"
#include "api/server/metrics_text.hpp"
#include "api/server/router.hpp"
#include "api/server/server_tally.hpp"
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

// Each thread takes its part of the connections' share in blocks of this much, or less where
// the share is small, so that the blocks the threads keep leave most of it to be used.
constexpr size_t kLargestBlock = 256 * 1024;
size_t shareBlock(const MemoryShare& share, unsigned threads) {
  const size_t part = share.limit() / (8 * (size_t{threads} + 1)) / 4096 * 4096;
  return std::clamp<size_t>(part, 4096, kLargestBlock);
}

// What a serving thread does first: the allocations it would otherwise make only when it first
// needs them, some of which end the process when the system refuses them.
void prepareThread() noexcept {
  try {
    ScratchPool::prepareThread();
    AddressBook::prepareThread();
  } catch (...) {
    // Made later, then, as before.
  }
}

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

// Each serving thread runs an io_context of its own, and a connection stays on one of them for
// its whole life: its wake-ups, its handlers and its timers never pass through another thread's
// scheduler, so a request costs no lock handover, no futex and no poke at another thread's
// epoll. A shared context made every completion a chance to wake a second thread.
//
// Connections are accepted on a thread of their own, which hands each descriptor to its serving
// thread; the socket is opened there. A context whose sockets are only ever worked on its own
// thread runs its reactor without a lock for them: the locked instructions a request's reads
// and writes took there each waited for the kernel's stores of the system call before them.
struct HttpServer::Impl {
  Impl(std::vector<Route> routes, Logger& log, unsigned threads, ConnectionMemory* memory)
      : router(std::move(routes)),
        log(log),
        memory(memory != nullptr ? *memory : ownMemory),
        acceptShare(this->memory.share, shareBlock(this->memory.share, threads)),
        acceptIo(1) {
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
      // Only its own thread runs each context and works its sockets; other threads only post
      // to it, and its scheduler keeps its lock for them.
      contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
      rooms.push_back(
          std::make_unique<ConnectionRoom>(this->memory, shareBlock(this->memory.share, threads)));
      rooms.back()->share().onPressure = [this] { relieve(); };
    }
    acceptShare.onPressure = [this] { relieve(); };
    for (auto& context : contexts) reactors.emplace_back(*context);
  }

  asio::awaitable<void> acceptLoop();
  bool admit(tcp::socket& socket);
  void handOver(tcp::socket socket, size_t i);
  // A descriptor on its way to its serving thread, closed with its handler unless taken over;
  // one left in a context that is destroyed unrun is closed too.
  class Descriptor {
   public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
      if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    void release() { fd_ = -1; }

   private:
    int fd_;
  };
  void adopt(size_t i, Descriptor& fd, tcp protocol);
  void accept(std::latch* started);
  void serve(size_t i, std::latch* started);
  void relieve();
  void wakeClaimWaiters();

  // Declared before the io_contexts: connections still suspended when they are destroyed use
  // them.
  Router router;
  Logger& log;
  MemoryBudget ownBudget;
  MemoryShare ownShare{ownBudget, MemoryBudget::kUnlimited};
  ConnectionMemory ownMemory{ownShare, nullptr};
  ConnectionMemory& memory;
  // Each serving thread's connections and part of the share, and the accepting thread's part,
  // from which every new connection's fixed cost is taken. Before the io_contexts too.
  std::vector<std::unique_ptr<ConnectionRoom>> rooms;
  ThreadShare acceptShare;
  std::vector<std::unique_ptr<asio::io_context>> contexts;  // one per serving thread
  asio::io_context acceptIo;                                // the acceptor alone
  // Set while the serving threads are asked to close connections for room; counts those that
  // still have to.
  std::atomic<bool> relieving{false};
  std::atomic<size_t> relievingLeft{0};
  std::atomic<uint64_t> refusedAtAccept{0};
  pos::Registry* publisher = nullptr;  // whose distributions wake waiting claims
  // Made with the server: each serving context's reactor needs descriptors of its own, and made
  // at the first accepted connection instead it would fail when that came with none left.
  std::vector<asio::steady_timer> reactors;
  std::optional<tcp::acceptor> acceptor;
  tcp acceptProtocol = tcp::v6();  // the acceptor's, for the sockets it hands over
  std::thread background;
  std::atomic<bool> stopping{false};
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  asio::steady_timer pause(acceptIo);
  std::chrono::milliseconds backoff{0};
  size_t next = 0;
  auto longer = [&] {
    backoff = backoff.count() == 0
                  ? kFirstAcceptBackoff
                  : std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
  };
  for (;;) {
    // Out of memory while accepting (for the operation, or the connection) ends this attempt,
    // never the loop: a node that stops accepting is as lost as one that was killed.
    try {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        backoff = std::chrono::milliseconds{0};
        if (!admit(socket)) continue;
        error_code ignored;
        // Replies are written whole; holding a small one back for an acknowledgement only adds
        // latency, and pipelined replies would wait on the client's delayed ACK.
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
        socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
        // Taken in turn, the threads share long-lived connections evenly.
        handOver(std::move(socket), next);
        next = (next + 1) % contexts.size();
        continue;
      }
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      longer();
      char millis[24];
      auto [end, fault] = std::to_chars(millis, millis + sizeof millis, backoff.count());
      (void)fault;  // always fits
      log.log({"API server: accepting a connection failed: ", ec.message(), "; retrying in ",
               std::string_view(millis, static_cast<size_t>(end - millis)), " ms"});
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    } catch (const std::exception& e) {
      log.log({"API server: accepting a connection failed: ", e.what()});
    }
    // This thread runs the acceptor alone, so waiting here holds up nothing else; waiting on
    // the timer would need the memory that just ran out.
    longer();
    std::this_thread::sleep_for(backoff);
  }
}

// A serving context's sockets are opened, read, written and closed on its own thread alone,
// which lets its reactor take no lock for them: the accepting thread hands over only the
// descriptor, and the connection's fixed cost with it.
void HttpServer::Impl::handOver(tcp::socket socket, size_t i) {
  error_code ec;
  Descriptor fd(socket.release(ec));
  if (ec) {
    acceptShare.give(kConnectionCost);
    return;
  }
  try {
    asio::post(*contexts[i], [this, i, fd = std::move(fd), protocol = acceptProtocol]() mutable {
      adopt(i, fd, protocol);
    });
  } catch (...) {
    acceptShare.give(kConnectionCost);  // and the descriptor is closed with the handler
  }
}

// On the serving thread. A connection that cannot be made is closed and its cost given back
// to this thread's part of the share, where a closed connection's cost goes.
void HttpServer::Impl::adopt(size_t i, Descriptor& fd, tcp protocol) {
  bool served = false;
  try {
    ServerSocket socket(*contexts[i]);
    error_code ec;
    socket.assign(protocol, fd.get(), ec);
    if (!ec) {
      fd.release();
      served = serveConnection(std::move(socket), router, log, *rooms[i]);
    }
  } catch (const std::exception& e) {
    // Out of memory for the socket's record: the descriptor was never taken over.
    log.log({"API server: taking a connection over failed: ", e.what()});
  }
  if (!served) rooms[i]->share().give(kConnectionCost);
}

// A new connection is charged its fixed cost at once. One the share cannot hold is closed at once,
// and the serving threads are asked to make room for the next.
bool HttpServer::Impl::admit(tcp::socket& socket) {
  if (acceptShare.tryTake(kConnectionCost)) return true;
  refusedAtAccept.fetch_add(1, std::memory_order_relaxed);
  countEvent(ServerEvent::kConnectionRefusedForMemory);
  if (memory.watch != nullptr)
    memory.watch->refused("new connections the connections' share cannot hold");
  error_code ignored;
  socket.close(ignored);
  relieve();
  return false;
}

// Asks every serving thread to close the connections charged most until the share has room for
// honest requests again. One request at a time: the threads then close the part each was asked
// for, rather than all of them everything while the first closures are still on their way.
void HttpServer::Impl::relieve() {
  if (relieving.exchange(true)) return;
  const size_t wanted = roomWanted(memory.share);
  if (wanted == 0) {
    relieving.store(false);
    return;
  }
  const size_t each = wanted / rooms.size() + 1;
  relievingLeft.store(rooms.size());
  auto done = [this] {
    if (relievingLeft.fetch_sub(1) == 1) relieving.store(false);
  };
  for (size_t i = 0; i < rooms.size(); ++i) {
    try {
      asio::post(*contexts[i], [this, i, each, done] {
        rooms[i]->evict(each);
        rooms[i]->share().giveBackSpare();
        done();
      });
    } catch (...) {
      done();  // this thread is asked again at the next shortage
    }
  }
}

// A distribution has published its records: the claims that waited for it go on, each on its
// own thread. A thread that cannot be told now is told at its next request.
void HttpServer::Impl::wakeClaimWaiters() {
  for (size_t i = 0; i < rooms.size(); ++i) {
    ConnectionRoom* room = rooms[i].get();
    try {
      asio::post(*contexts[i], [room] { room->wakeWaiters(); });
    } catch (...) {
      room->wakeLater();
    }
  }
}

// The accepting thread. The loop survives what its own steps throw; memory can also run out in
// the I/O library's work between them, which ends the loop with the exception. A node that no
// longer accepts is as lost as one that was killed: the loop is started again, after a pause.
void HttpServer::Impl::accept(std::latch* started) {
  if (started != nullptr) started->arrive_and_wait();
  prepareThread();
  std::chrono::milliseconds backoff = kFirstAcceptBackoff;
  for (;;) {
    try {
      asio::co_spawn(acceptIo, acceptLoop(), asio::detached);
      acceptIo.run();
      return;  // stopped, or the acceptor closed
    } catch (const std::exception& e) {
      log.log({"API server: accepting connections failed: ", e.what(), "; starting again"});
    } catch (...) {
      log.log("API server: accepting connections failed; starting again");
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
    // After the restart, so that a stop() meanwhile is not undone by it.
    acceptIo.restart();
    if (stopping.load()) return;
  }
}

void HttpServer::Impl::serve(size_t i, std::latch* started) {
  if (started != nullptr) started->arrive_and_wait();
  prepareThread();
  asio::io_context& context = *contexts[i];
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // Connections catch their own failures; whatever still gets here must not end serving.
      log.log({"API server: ", e.what()});
    } catch (...) {
      log.log("API server: unknown failure");
    }
  }
}

HttpServer::HttpServer(std::vector<Route> routes, Logger& log, unsigned threads,
                       ConnectionMemory* memory)
    : impl_(std::make_unique<Impl>(std::move(routes), log, threads, memory)) {}

HttpServer::~HttpServer() {
  if (impl_->publisher != nullptr) impl_->publisher->setPublicationListener(nullptr);
  stop();
}

void HttpServer::wakeClaimsOn(pos::Registry& registry) {
  impl_->publisher = &registry;
  registry.setPublicationListener([this] { wakeClaimWaiters(); });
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
  impl_->acceptProtocol = a.local_endpoint(ec).protocol();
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
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& context : impl_->contexts) work.push_back(asio::make_work_guard(*context));
  // Every thread is made before any allocates: a thread's first allocation gives it a heap of
  // its own, and under an address-space limit those heaps would otherwise leave no room for the
  // stacks of the threads still to be made.
  const size_t threads = impl_->contexts.size() + (impl_->acceptor ? 1 : 0);
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> extra;
  try {
    if (impl_->acceptor) extra.emplace_back([this, &started] { impl_->accept(&started); });
    for (size_t i = 1; i < impl_->contexts.size(); ++i)
      extra.emplace_back([this, i, &started] { impl_->serve(i, &started); });
  } catch (...) {
    started.count_down(static_cast<std::ptrdiff_t>(threads - 1 - extra.size()));
    throw;
  }
  impl_->serve(0, &started);
  for (auto& t : extra) t.join();
}

void HttpServer::runInBackground() {
  impl_->background = std::thread([this] { run(); });
}

void HttpServer::wakeClaimWaiters() {
  impl_->wakeClaimWaiters();
}

ServerFigures HttpServer::figures() const {
  ServerFigures f;
  f.refusedAtAccept = impl_->refusedAtAccept.load(std::memory_order_relaxed);
  f.spare = impl_->acceptShare.spare();
  for (const auto& room : impl_->rooms) {
    f.evicted += room->evicted();
    f.spare += room->share().spare();
  }
  return f;
}

void HttpServer::stop() {
  impl_->stopping = true;
  impl_->acceptIo.stop();
  for (auto& context : impl_->contexts) context->stop();
  if (impl_->background.joinable()) impl_->background.join();
}

// The operators' listener beside the API. A node whose metrics port is taken still serves its
// API; the one line says so.
void startMetrics(std::optional<MetricsServer>& metrics, const MemoryShare& share,
                  const pos::Registry& registry, Logger& log) {
  const double started = processStartTime();
  metrics.emplace([&share, &registry, started] {
    return formatMetrics(sampleFigures(share, registry, started));
  });
  if (std::string failure = metrics->listen(kMetricsPort); !failure.empty()) {
    log.log("metrics: cannot listen on 127.0.0.1 port " + std::to_string(kMetricsPort) + ": " +
            failure);
    metrics.reset();
    return;
  }
  metrics->start();
}

void StartServer(pos::Registry& registry, MemoryBudget& budget, Logger& log) {
  // Connections count what they hold in the budget of the state, within their share of it, and
  // refusals of either kind are reported in one place.
  MemoryWatch watch(budget, log);
  MemoryShare share(budget, connectionShareOf(budget.limit()), connectionReserveOf(budget.limit()));
  ConnectionMemory memory{share, &watch};
  HttpServer server(nodeRoutes(registry, budget, &watch), log, availableCpus(), &memory);
  if (std::string failure = server.listen(kApiPort); !failure.empty()) {
    log.log("API server: cannot listen on port " + std::to_string(kApiPort) + ": " + failure);
    return;
  }
  server.wakeClaimsOn(registry);
  // Started once the API listens, and ended with it: it never keeps the process alive.
  std::optional<MetricsServer> metrics;
  startMetrics(metrics, share, registry, log);
  server.run();
}

}  // namespace vedur::api
