#include "cmd/relay/run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "api/server/server.hpp"
#include "consensus/pos/node_state.hpp"
#include "consensus/pos/reward_task.hpp"
#include "support/emergency_heap.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"

namespace vedur::relay {

namespace {

// Counts the long-lived tasks. When the last one ends, no task can ever run again: the process
// says so and stops rather than hang with no way to make progress.
class TaskSupervisor {
 public:
  template <typename F>
  void start(F body) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, body = std::move(body)]() mutable {
      body();
      std::lock_guard lock(mu_);
      if (--running_ == 0) allEnded_.notify_all();
    }).detach();
  }

  [[noreturn]] void waitUntilAllEnded() {
    std::unique_lock lock(mu_);
    allEnded_.wait(lock, [this] { return running_ == 0; });
    static constexpr char kFatal[] =
        "fatal: every task is asleep: deadlock (the API server and the reward task have ended)\n";
    (void)!::write(2, kFatal, sizeof kFatal - 1);
    std::_Exit(2);
  }

 private:
  std::mutex mu_;
  std::condition_variable allEnded_;
  int running_ = 0;
};

// Every client connection holds a descriptor; the soft limit is often far below what the
// hard limit allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The last words of a process that cannot go on, written without allocating: what escaped, and
// what the emergency heap could not serve, if that is how it came to this.
[[noreturn]] void sayWhyAndAbort() noexcept {
  auto say = [](std::string_view text) { (void)!::write(2, text.data(), text.size()); };
  say("fatal: ");
  try {
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
    say("terminate called without an exception");
  } catch (const std::exception& e) {
    say("an exception escaped: ");
    say(e.what());
  } catch (...) {
    say("an exception of unknown type escaped");
  }
  if (const size_t size = EmergencyHeap::lastUnserved(); size != 0) {
    char digits[24];
    auto [end, fault] = std::to_chars(digits, digits + sizeof digits, size);
    (void)fault;  // always fits
    say("; the emergency heap could not serve an allocation of ");
    say(std::string_view(digits, static_cast<size_t>(end - digits)));
    say(" bytes");
  }
  say("\n");
  std::abort();
}

}  // namespace

void Run() {
  raiseOpenFileLimit();
  // Mapped first, while memory is plentiful: what a refused allocation falls back on.
  EmergencyHeap::reserve();
  std::set_terminate(sayWhyAndAbort);
  // The detached tasks hold references to these. Run never returns and the process ends with
  // _Exit, which runs no destructors, so they outlive every task.
  Logger log;
  // The budget, one address book for both ledgers (payments then credit balances by id, and
  // each address is stored once), the token and the registry. The server is handed the registry
  // and the budget its connections count in; the reward task the registry and the token.
  MemoryLimit limit = machineMemoryLimit();
  pos::NodeState state(limit.budget);
  state.budget.setOrigin(std::move(limit.origin));
  TaskSupervisor tasks;

  log.log("Starting Vedur Idovo API server...");
  tasks.start([&] { api::StartServer(state.registry, state.budget, log); });
  tasks.start([&] { pos::RunRewardTask(state.registry, *state.token, log); });
  tasks.waitUntilAllEnded();
}

}  // namespace vedur::relay
