#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace vedur {

// The process log: one line per entry, "YYYY/MM/DD HH:MM:SS message\n" in local time, each entry
// a single write(2) made under a lock so lines from different threads never interleave.
class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A line that cannot be made (no memory) or written is dropped: the log is never the reason
  // the work reporting to it fails, on any thread.
  void log(std::string_view message) noexcept;
  // One line of `parts` joined, so that a caller needs to build nothing that could fail.
  void log(std::initializer_list<std::string_view> parts) noexcept;

 private:
  int fd_;
  std::mutex mu_;
};

// Formats one entry for the given wall-clock second; exposed for tests.
std::string formatLogLine(long long unixSeconds, std::string_view message);

}  // namespace vedur
