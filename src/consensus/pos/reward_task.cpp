#include "consensus/pos/reward_task.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "consensus/pos/registry.hpp"
#include "support/address_book.hpp"
#include "support/log.hpp"

namespace vedur::pos {

namespace {

constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};

}  // namespace

void RunRewardTask(Registry& registry, token::Token& token, Logger& log,
                   std::chrono::milliseconds delay) {
  // Its room was reserved as the stakes came in, so the distribution cannot fail for memory;
  // should anything else throw, on the way to it or in it, the distribution has changed nothing
  // or published what it paid, and the node goes on serving rather than end with every stake
  // lost. The log drops a line it cannot make rather than throw.
  try {
    AddressBook::prepareThread();
    log.log("Waiting 10 seconds before distributing rewards...");
    std::this_thread::sleep_for(delay);
    log.log("Distributing rewards for epoch 1...");
    // Refused whole only when the system has no memory for it: every reward would be lost, so
    // it is tried again until it runs, less often as the shortage lasts.
    auto pause = kFirstRetry;
    while (registry.DistributeRewards(kRewardEpoch, token).refused()) {
      if (pause == kFirstRetry)
        log.log("reward task: no memory for the distribution yet; trying again until there is");
      std::this_thread::sleep_for(pause);
      pause = std::min(2 * pause, kLastRetry);
    }
  } catch (const std::exception& e) {
    log.log({"reward task: the distribution stopped: ", e.what()});
  } catch (...) {
    log.log("reward task: the distribution stopped");
  }
}

}  // namespace vedur::pos
