// The operator's view of refusals for want of memory: a line when they begin, naming the budget,
// where its limit came from and what was refused; a line when room returns; never two lines
// within the quiet time, a change that came too soon being told at the next event after it.

#include "support/memory_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/memory_budget.hpp"

namespace vedur {
namespace {

using Clock = RefusalReport::Clock;
using std::chrono::milliseconds;

TEST(MemoryWatchTest, OneLineWhenRefusalsBeginAndOneWhenRoomReturnsNeverTwoWithinTheQuietTime) {
  MemoryBudget budget(4096);
  budget.setOrigin("the control group limit of 65536 bytes in /sys/fs/cgroup/x/memory.max");
  ASSERT_TRUE(budget.tryTake(4000));
  RefusalReport report(budget);
  const Clock::time_point t0{std::chrono::hours(1)};
  const auto quiet = std::chrono::duration_cast<milliseconds>(RefusalReport::kQuietTime);

  enum Event { kRefused, kFitted };
  struct Step {
    milliseconds at;
    Event event;
    const char* line;  // the start of the line logged, or null for none
  };
  const std::vector<Step> steps = {
      {milliseconds(0), kFitted, nullptr},  // nothing was refused yet
      {milliseconds(10), kRefused,
       "memory budget exhausted: refusing heads (503); 4000 bytes in use "
       "of a budget of 4096 bytes, set from the control group limit of "
       "65536 bytes in /sys/fs/cgroup/x/memory.max"},
      {milliseconds(20), kRefused, nullptr},
      {milliseconds(30), kFitted, nullptr},  // too soon after the first line
      {quiet + milliseconds(9), kFitted, nullptr},
      {quiet + milliseconds(10), kFitted,
       "memory budget: room again, 4000 bytes in use of 4096; 2 requests refused since refusals "
       "began"},
      {quiet + milliseconds(11), kFitted, nullptr},   // room was already told
      {quiet + milliseconds(20), kRefused, nullptr},  // too soon after the last line
      {2 * quiet + milliseconds(20), kRefused, "memory budget exhausted: refusing heads"},
      {3 * quiet + milliseconds(20), kRefused, nullptr},  // refusals go on: already told
      {3 * quiet + milliseconds(30), kFitted,
       "memory budget: room again, 4000 bytes in use of 4096; 2 requests refused"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
    const std::optional<std::string> line =
        s.event == kRefused ? report.refused("heads", t0 + s.at) : report.fitted(t0 + s.at);
    if (s.line == nullptr) {
      EXPECT_FALSE(line) << *line;
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(line->substr(0, std::string(s.line).size()), s.line);
    }
  }
}

// What the line names as the limit's origin: the limit file that bound, or physical memory.
TEST(MemoryWatchTest, TheOriginIsTheLimitFileThatBoundOrPhysicalMemory) {
  const auto root =
      std::filesystem::temp_directory_path() / ("vedur-origin-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto write = [&](const std::string& relative, size_t bytes) {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << bytes << "\n";
  };
  const size_t mib = size_t{1} << 20;
  write("svc/memory.max", 512 * mib);
  write("svc/node/memory.max", 256 * mib);
  write("memory/ct/memory.limit_in_bytes", 384 * mib);
  const std::string r = root.string();
  struct Case {
    size_t physical;
    std::string procCgroup;
    std::string origin;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {1024 * mib, "0::/\n", "physical memory of 1073741824 bytes", 1024 * mib},
      {1024 * mib, "0::/svc/node\n",
       "the control group limit of 268435456 bytes in " + r + "/svc/node/memory.max", 256 * mib},
      {1024 * mib, "4:memory:/ct\n0::/svc\n",
       "the control group limit of 402653184 bytes in " + r + "/memory/ct/memory.limit_in_bytes",
       384 * mib},
      {128 * mib, "4:memory:/ct\n0::/svc/node\n", "physical memory of 134217728 bytes", 128 * mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procCgroup);
    const MemoryLimit limit = memoryLimitFor(c.physical, c.procCgroup, r);
    EXPECT_EQ(limit.origin, c.origin);
    EXPECT_EQ(limit.limit, c.limit);
    EXPECT_EQ(limit.budget, memoryBudgetFor(c.physical, c.procCgroup, r));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vedur
