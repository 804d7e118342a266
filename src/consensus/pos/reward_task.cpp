#include "consensus/pos/reward_task.hpp"

#include <exception>
#include <string>
#include <thread>

#include "consensus/pos/registry.hpp"
#include "support/log.hpp"

namespace vedur::pos {

void RunRewardTask(Registry& registry, token::Token& token, Logger& log,
                   std::chrono::milliseconds delay) {
  log.log("Waiting 10 seconds before distributing rewards...");
  std::this_thread::sleep_for(delay);
  log.log("Distributing rewards for epoch 1...");
  // Its room was reserved as the stakes came in, so this cannot fail for memory; should anything
  // else throw, the distribution has changed nothing or published what it paid, and the node
  // goes on serving rather than end with every stake lost.
  try {
    (void)registry.DistributeRewards(kRewardEpoch, token);
  } catch (const std::exception& e) {
    log.log(std::string("reward task: the distribution stopped: ") + e.what());
  }
}

}  // namespace vedur::pos
