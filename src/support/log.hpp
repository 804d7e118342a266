#pragma once

#include <mutex>
#include <string_view>

namespace vedur {

// The process log: one line per entry, "YYYY/MM/DD HH:MM:SS message\n" in local time, each entry
// a single write(2) made under a lock so lines from different threads never interleave.
class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

 private:
  int fd_;
  std::mutex mu_;
};

// Formats one entry for the given wall-clock second; exposed for tests.
std::string formatLogLine(long long unixSeconds, std::string_view message);

}  // namespace vedur
