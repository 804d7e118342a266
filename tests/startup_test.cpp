#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace vedur {
namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log entry: "YYYY/MM/DD HH:MM:SS message". Gives the second of the day and the message.
bool parseEntry(const std::string& line, long& secondOfDay, std::string& message) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  secondOfDay = std::stol(line.substr(11, 2)) * 3600 + std::stol(line.substr(14, 2)) * 60 +
                std::stol(line.substr(17, 2));
  message = line.substr(kShape.size());
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogTest, LineFormatIsLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);  // a non-zero offset with minutes shows the zone is applied
  tzset();
  EXPECT_EQ(formatLogLine(0, "hello"), "1970/01/01 05:30:00 hello\n");
  EXPECT_EQ(formatLogLine(1781589599, "x y"), "2026/06/16 11:29:59 x y\n");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LogTest, EntriesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string captured;
  std::thread reader([&] { captured = readAll(fds[0]); });
  {
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        std::string message(500 + t, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) log.log(message);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<std::string> lines = splitLines(captured);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    long second;
    std::string message;
    ASSERT_TRUE(parseEntry(line, second, message)) << line.substr(0, 40);
    // One writer's message, whole: 500 to 503 copies of one letter and nothing else.
    ASSERT_GE(message.size(), 500u);
    ASSERT_LE(message.size(), 503u);
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos) << line.substr(0, 40);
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
  // If something else already holds the port the node cannot bind it either; that is the same case.
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(holder, 1);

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
  std::string output = readAll(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ::close(holder);

  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 2) << output;

  std::vector<std::string> lines = splitLines(output);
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
  ASSERT_EQ(start, 0) << output;
  ASSERT_GT(waiting, start) << output;
  ASSERT_GT(distributing, waiting) << output;
  long gap = (seconds[distributing] - seconds[waiting] + 86400) % 86400;
  EXPECT_TRUE(gap == 10 || gap == 11) << output;
  // The fatal message is the last thing written.
  EXPECT_NE(lines.back().find("deadlock"), std::string::npos) << output;
}

}  // namespace
}  // namespace vedur
