#pragma once

// Reading the process log back in tests: its lines, each entry's time and message.

#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vedur {

inline std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log entry: "YYYY/MM/DD HH:MM:SS message". Gives the second of the day and the message.
inline bool parseEntry(const std::string& line, long& secondOfDay, std::string& message) {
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

// Everything `fd` yields until its end.
inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace vedur
