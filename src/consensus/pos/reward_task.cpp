#include "consensus/pos/reward_task.hpp"

#include <thread>

#include "consensus/pos/registry.hpp"
#include "support/log.hpp"

namespace vedur::pos {

void RunRewardTask(Registry& registry, token::Token& token, Logger& log,
                   std::chrono::milliseconds delay) {
  log.log("Waiting 10 seconds before distributing rewards...");
  std::this_thread::sleep_for(delay);
  log.log("Distributing rewards for epoch 1...");
  (void)registry.DistributeRewards(kRewardEpoch, token);
}

}  // namespace vedur::pos
