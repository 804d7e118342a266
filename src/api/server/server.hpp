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
}

namespace vedur::pos {
class Registry;
}

namespace vedur::api {

inline constexpr uint16_t kApiPort = 8080;

// Builds the node's route table, listens on kApiPort on every interface and serves until serving
// fails. When the port cannot be listened on, it writes one log entry saying why and returns.
void StartServer(pos::Registry& registry, Logger& log);

// The CPUs in this process's affinity mask (at least one): the number of serving threads.
unsigned availableCpus();

class HttpServer {
 public:
  HttpServer(std::vector<Route> routes, Logger& log, unsigned threads = availableCpus());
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vedur::api
