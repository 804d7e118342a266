#pragma once

// A client that speaks raw HTTP over a real socket, so tests see exactly what a client sees:
// send any bytes, then read one response, framed by its Content-Length, its chunks, or the end
// of the connection. Reads time out after a few seconds, so a server that fails to answer fails
// the test instead of hanging it.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vedur::api::wire {

inline bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

struct Response {
  std::string statusLine;  // without the line end
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  // The first field called `name` (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (sameLetters(n, name)) return v;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += sameLetters(h.first, name) ? 1 : 0;
    return n;
  }
};

class Client {
 public:
  // A socket not yet connected: connect() follows.
  explicit Client(int timeoutSeconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Connected to 127.0.0.1:port.
  explicit Client(uint16_t port, int timeoutSeconds = 5) : Client(timeoutSeconds) { connect(port); }
  bool connect(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends every byte; false when the connection would not take them all.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Ends the connection with a reset, as a client that gives up does: the server's next read
  // or write fails, and whatever it had not yet read is lost.
  void reset() {
    linger noLinger{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    ::close(fd_);
    fd_ = -1;
  }

  // True once the server's application has read every byte sent so far: nothing waits in this
  // side's send queue, and the server side's receive queue, as the kernel lists it in
  // /proc/net/tcp or tcp6, is empty. For a server on this machine.
  bool sentBytesRead() const {
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    sockaddr_in self{}, peer{};
    socklen_t selfSize = sizeof self, peerSize = sizeof peer;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 ||
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
      return false;
    const unsigned clientPort = ntohs(self.sin_port), serverPort = ntohs(peer.sin_port);
    // Each line: slot, local address:port, remote address:port, state, tx_queue:rx_queue, ...
    auto port = [](const std::string& endpoint) {
      return std::stoul(endpoint.substr(endpoint.rfind(':') + 1), nullptr, 16);
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        if (port(local) != serverPort || port(remote) != clientPort) continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
      }
    }
    return false;
  }

  // Reads one response. `forHead`: it answers a HEAD request, so no body follows the header.
  // nullopt when the connection ends or stalls before a whole response arrived.
  std::optional<Response> read(bool forHead = false) {
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return std::nullopt;
    }
    Response r;
    std::string_view head(buffer_.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = std::string(head.substr(0, lineEnd));
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, headEnd + 4);

    bool noBody = forHead || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (noBody) return r;
    if (auto te = r.header("Transfer-Encoding"); te && sameLetters(*te, "chunked")) {
      for (;;) {
        size_t sizeEnd;
        while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos) {
          if (!more()) return std::nullopt;
        }
        size_t size = std::stoul(buffer_.substr(0, sizeEnd), nullptr, 16);
        buffer_.erase(0, sizeEnd + 2);
        while (buffer_.size() < size + 2) {
          if (!more()) return std::nullopt;
        }
        r.body.append(buffer_, 0, size);
        buffer_.erase(0, size + 2);
        if (size == 0) return r;  // no trailers are sent by the server under test
      }
    }
    if (auto cl = r.header("Content-Length")) {
      size_t size = std::stoul(*cl);
      while (buffer_.size() < size) {
        if (!more()) return std::nullopt;
      }
      r.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      return r;
    }
    while (more()) {
    }
    if (!eof_) return std::nullopt;  // stalled before the end that delimits the body
    r.body = std::move(buffer_);
    buffer_.clear();
    return r;
  }

  // True when the server ends the connection: nothing more arrives but its end.
  bool closedByPeer() {
    while (buffer_.empty() && more()) {
    }
    return buffer_.empty() && eof_;
  }

  // Whatever arrived but was not part of a response read so far.
  const std::string& unread() const { return buffer_; }

 private:
  bool more() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      // A reset after the server's reply counts as its end of the connection too.
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace vedur::api::wire
