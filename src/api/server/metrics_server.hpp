#pragma once

// The operators' listener: GET /metrics on the loopback interface alone, on a port of its own
// beside the API's, served by one small thread of its own. It shares nothing with the API's
// threads but what a scrape reads, and writes nothing to the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vedur::api {

// In the range metrics exporters take their ports from, clear of the collector's own ports
// (9090-9094) and the machine exporter's (9100).
inline constexpr uint16_t kMetricsPort = 9808;

// The reply to one request head (the bytes up to and including its blank line): 200 with
// render()'s text for GET or HEAD /metrics, 404 for any other path, 405 for any other method,
// 400 for what is not a request line. Every reply closes the connection.
std::string metricsReply(std::string_view head, const std::function<std::string()>& render);

class MetricsServer {
 public:
  // `render` makes the text of each scrape, on the listener's thread.
  explicit MetricsServer(std::function<std::string()> render);
  ~MetricsServer();  // stops serving and joins the thread
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free one). Returns what went wrong, or an empty
  // string.
  [[nodiscard]] std::string listen(uint16_t port);
  uint16_t port() const;
  // Serves on a thread of its own until destroyed; returns at once.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vedur::api
