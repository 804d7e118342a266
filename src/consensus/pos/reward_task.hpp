#pragma once

#include <chrono>
#include <cstdint>

namespace vedur {
class Logger;
}
namespace vedur::token {
class Token;
}

namespace vedur::pos {

class Registry;

inline constexpr std::chrono::seconds kRewardDelay{10};
inline constexpr int64_t kRewardEpoch = 1;

// The reward task's body: announce, wait, announce, distribute epoch 1 once, end.
void RunRewardTask(Registry& registry, token::Token& token, Logger& log,
                   std::chrono::milliseconds delay = kRewardDelay);

}  // namespace vedur::pos
