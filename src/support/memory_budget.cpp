#include "support/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace vedur {

namespace {

constexpr size_t kMinReserve = size_t{64} << 20;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A limit file's value: a number of bytes, or none for "max", a missing file or anything else.
size_t limitIn(const std::string& path) {
  std::string text = readFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return SIZE_MAX;
  return static_cast<size_t>(value);
}

struct Bound {
  size_t bytes = SIZE_MAX;
  std::string file;  // the limit file that set it; empty for none
};

// The tightest limit on the path from `dir` up to `root`: a parent's limit binds its children.
Bound tightestAlong(const std::string& root, std::string dir, const char* file) {
  Bound bound;
  for (;;) {
    std::string path = root + dir + "/" + file;
    const size_t limit = limitIn(path);
    if (limit < bound.bytes) bound = {limit, std::move(path)};
    if (dir.empty() || dir == "/") return bound;
    dir.erase(dir.rfind('/'));
  }
}

void tighten(Bound& bound, Bound other) {
  if (other.bytes < bound.bytes) bound = std::move(other);
}

}  // namespace

MemoryLimit memoryLimitFor(size_t physicalBytes, std::string_view procCgroup,
                           std::string_view cgroupRoot) {
  Bound bound{physicalBytes, {}};
  const std::string root(cgroupRoot);
  std::string_view rest = procCgroup;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // hierarchy-id:controllers:path; v2 has an empty controller list.
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (path == "/") path.clear();
    if (controllers.empty()) {
      // Mounted at the root on a unified system, under "unified" on a hybrid one.
      tighten(bound, tightestAlong(root, path, "memory.max"));
      tighten(bound, tightestAlong(root + "/unified", path, "memory.max"));
    } else if (("," + std::string(controllers) + ",").find(",memory,") != std::string::npos) {
      // v1 reports "no limit" as a huge page-rounded number, which min() leaves alone.
      tighten(bound, tightestAlong(root + "/memory", path, "memory.limit_in_bytes"));
    }
  }
  const size_t limit = bound.bytes;
  const size_t reserve = std::min(std::max(kMinReserve, limit / 8), limit / 2);
  MemoryLimit result{limit - reserve, limit, {}};
  result.origin = bound.file.empty() ? "physical memory of " + std::to_string(limit) + " bytes"
                                     : "the control group limit of " + std::to_string(limit) +
                                           " bytes in " + bound.file;
  return result;
}

size_t memoryBudgetFor(size_t physicalBytes, std::string_view procCgroup,
                       std::string_view cgroupRoot) {
  return memoryLimitFor(physicalBytes, procCgroup, cgroupRoot).budget;
}

size_t machineMemoryBudget() {
  return machineMemoryLimit().budget;
}

MemoryLimit machineMemoryLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  const size_t physical = pages > 0 && pageSize > 0
                              ? static_cast<size_t>(pages) * static_cast<size_t>(pageSize)
                              : SIZE_MAX;
  return memoryLimitFor(physical, readFile("/proc/self/cgroup"), "/sys/fs/cgroup");
}

}  // namespace vedur
