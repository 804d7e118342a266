#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace vedur {

std::string formatLogLine(long long unixSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char prefix[64];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) noexcept {
  log({message});
}

void Logger::log(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::lock_guard lock(mu_);
    std::string message;
    for (std::string_view part : parts) message.append(part);
    // The time is taken under the lock so entries appear in the order of their timestamps.
    std::string line = formatLogLine(static_cast<long long>(std::time(nullptr)), message);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  } catch (...) {
    // Out of memory for the line, or the lock failed: the line is lost, nothing else.
  }
}

}  // namespace vedur
