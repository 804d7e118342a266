#pragma once

// The node's HTTP listener: one thread per CPU the process may run on, each with an io_context of
// its own, one coroutine per client connection, and one more thread that only accepts
// connections.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/server/handler.hpp"

namespace vedur {
class Logger;
class MemoryBudget;
}  // namespace vedur

namespace vedur::pos {
class Registry;
}

namespace vedur::api {

struct ConnectionMemory;

// What the server has done about memory, for operators and tests.
struct ServerFigures {
  uint64_t refusedAtAccept = 0;  // connections closed at once: the share could not hold them
  uint64_t evicted = 0;          // connections closed to make room for others
  size_t spare = 0;              // of the connections' share, taken by threads, not handed out
};

inline constexpr uint16_t kApiPort = 8080;
// What the kernel may queue for one client: SO_SNDBUF and SO_RCVBUF on every accepted socket (the
// kernel doubles each for its own records). Left to the kernel, both grow with the traffic to
// megabytes, and a client that sends requests as fast as the node reads them and never reads a
// reply makes the kernel hold that much for it. Replies are small or written in bounded pieces
// and request bodies are small, so these sizes cost a client on this side of the world nothing,
// and one far away only some speed on a large claim.
inline constexpr int kSendBufferBytes = 128 * 1024;
inline constexpr int kReceiveBufferBytes = 64 * 1024;

// Builds the node's route table, listens on kApiPort on every interface and serves until serving
// fails. What connections and replies hold is counted in `budget`, the state's, within a share
// of it. When the port cannot be listened on, it writes one log entry saying why and returns.
void StartServer(pos::Registry& registry, MemoryBudget& budget, Logger& log);

// The CPUs in this process's affinity mask (at least one): the number of serving threads.
unsigned availableCpus();

class HttpServer {
 public:
  // What connections hold while serving is counted in `memory`; without one, in a budget of the
  // server's own without limit.
  HttpServer(std::vector<Route> routes, Logger& log, unsigned threads = availableCpus(),
             ConnectionMemory* memory = nullptr);
  ~HttpServer();  // stops serving and joins the threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `port` (0 picks a free one) on all interfaces, over IPv6 with IPv4 mapped in, or
  // IPv4 alone where the host has no IPv6. Returns what went wrong, or an empty string.
  [[nodiscard]] std::string listen(uint16_t port);
  uint16_t port() const;

  // Serves on the calling thread and threads - 1 more, and accepts on one more, until stop();
  // blocks until then.
  void run();
  // run() on a thread of its own; returns at once.
  void runInBackground();
  // Ends serving: open connections are dropped. Safe from any thread.
  void stop();

  // Claims waiting for a distribution to publish go on. Safe from any thread.
  void wakeClaimWaiters();
  // The same each time one of `registry`'s distributions publishes, until the server goes.
  void wakeClaimsOn(pos::Registry& registry);

  ServerFigures figures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vedur::api
