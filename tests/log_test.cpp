#include "support/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"

namespace vedur {
namespace {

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

// Entries far longer than a pipe holds: the kernel keeps a pipe write whole only up to PIPE_BUF
// (4 KiB), so a 100 KiB entry goes in many pieces, and only the logger's lock keeps other
// threads' pieces out from between them.
TEST(LogTest, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEntriesEach = 10;
  constexpr size_t kSize = 100 * 1024;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string captured;
  std::thread reader([&] { captured = readAll(fds[0]); });
  {
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Each thread's own letter and length, so a piece of one inside another shows.
        std::string message(kSize + t, static_cast<char>('a' + t));
        for (int i = 0; i < kEntriesEach; ++i) log.log(message);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<std::string> lines = splitLines(captured);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEntriesEach});
  for (const auto& line : lines) {
    long second;
    std::string message;
    ASSERT_TRUE(parseEntry(line, second, message)) << line.substr(0, 40);
    // One writer's message, whole: its length and nothing but its letter.
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(message.size(), kSize + static_cast<size_t>(message[0] - 'a')) << line.substr(0, 40);
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos) << line.substr(0, 40);
  }
}

}  // namespace
}  // namespace vedur
