#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "log_lines.hpp"

namespace vedur {
namespace {

// Everything `fd` yields until its writer closes it, or nullopt once `limit` has passed first.
std::optional<std::string> readUntilClosed(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
      return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs the real binary while this test holds the API port, so the server cannot start: the
// process must then log, run its reward task, and stop by itself with status 2.
TEST(StartupTest, LogsInOrderAndStopsWithStatusTwoWithoutItsPort) {
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  addr.sin6_addr = in6addr_any;
  // If something else already holds the port the node cannot bind it either; that is the same
  // case, as long as it keeps holding it.
  const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(holder, 1) == 0;

  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    ::close(err[0]);
    ::close(err[1]);
    ::close(holder);
    execl(VEDUR_BINARY, VEDUR_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(err[1]);
  // The node stops about ten seconds after it starts. One that is still running long after that
  // has its port: whoever held it let go between this test's bind and the node's.
  std::optional<std::string> output = readUntilClosed(err[0], std::chrono::seconds(40));
  ::close(err[0]);
  if (!output) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ::close(holder);
  ASSERT_TRUE(output) << "the node did not stop: it must have bound port 8080, which "
                      << (held ? "this test held" : "another process held when this test tried");

  ASSERT_TRUE(WIFEXITED(status)) << *output;
  EXPECT_EQ(WEXITSTATUS(status), 2) << *output;

  std::vector<std::string> lines = splitLines(*output);
  std::vector<std::string> messages;
  std::vector<long> seconds;
  for (const auto& line : lines) {
    long second;
    std::string message;
    if (!parseEntry(line, second, message)) continue;
    messages.push_back(message);
    seconds.push_back(second);
  }
  auto find = [&](const std::string& text) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i] == text) return static_cast<long>(i);
    }
    return -1L;
  };
  const long start = find("Starting Vedur Idovo API server...");
  const long waiting = find("Waiting 10 seconds before distributing rewards...");
  const long distributing = find("Distributing rewards for epoch 1...");
  ASSERT_EQ(start, 0) << *output;
  ASSERT_GT(waiting, start) << *output;
  ASSERT_GT(distributing, waiting) << *output;
  long gap = (seconds[distributing] - seconds[waiting] + 86400) % 86400;
  EXPECT_TRUE(gap == 10 || gap == 11) << *output;
  // The fatal message is the last thing written.
  EXPECT_NE(lines.back().find("deadlock"), std::string::npos) << *output;
}

}  // namespace
}  // namespace vedur
