// Every input a fuzzer once failed on, kept in fuzz/regressions/<target>/, replayed through that
// target's own checks so a fault it found stays fixed. Failed checks throw here instead of
// aborting, so each input is reported on its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#define VEDUR_FUZZ_REPLAY
#include "../fuzz/request_path_fuzz.cpp"

namespace {

using Target = int (*)(const uint8_t*, size_t);

TEST(FuzzRegressionsTest, KeptInputsPassTheirTargets) {
  // A target whose inputs are kept must be linked in here as well.
  const std::map<std::string, Target> targets = {
      {"request_path_fuzz", &LLVMFuzzerTestOneInput},
  };
  const std::filesystem::path root = VEDUR_SOURCE_DIR "/fuzz/regressions";
  int replayed = 0;
  for (const auto& dir : std::filesystem::directory_iterator(root)) {
    const std::string name = dir.path().filename().string();
    auto target = targets.find(name);
    if (target == targets.end()) {
      ADD_FAILURE() << "no replay for the inputs in " << dir.path();
      continue;
    }
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      SCOPED_TRACE(file.path().string());
      std::ifstream in(file.path(), std::ios::binary);
      std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      try {
        target->second(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
