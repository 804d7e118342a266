#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/memory_budget.hpp"

namespace vedur {

class Logger;

// Tells an operator when the node begins to refuse requests for want of memory, and when room
// returns. A refusal reported nowhere looks like a fault of the node; a line per refusal would
// let a flood fill the log instead. So one line when refusals begin, saying the budget, where
// its limit came from and what is refused, and one when something fits again; never two lines
// within kQuietTime. A change that comes too soon waits for the next refusal or fit after the
// quiet time, so no timer is needed.
class RefusalReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuietTime = std::chrono::seconds(5);

  explicit RefusalReport(const MemoryBudget& budget) : budget_(budget) {}

  // A request was refused for memory. `what` names it ("a request head growing past ...").
  // The line to log, when one is due.
  std::optional<std::string> refused(std::string_view what, Clock::time_point now);
  // Something that asked for memory got it. The line to log, when one is due. Cheap while the
  // node is not refusing: one atomic load.
  std::optional<std::string> fitted(Clock::time_point now) {
    if (!refusing()) return std::nullopt;
    return fittedSlow(now);
  }
  bool refusing() const { return refusing_.load(std::memory_order_relaxed); }

 private:
  std::optional<std::string> fittedSlow(Clock::time_point now);
  bool quiet(Clock::time_point now) const { return lined_ && now - lastLine_ < kQuietTime; }

  const MemoryBudget& budget_;
  std::mutex mu_;
  std::atomic<bool> refusing_{false};  // the last line said refusals began
  bool lined_ = false;                 // some line was written
  Clock::time_point lastLine_{};
  uint64_t refusedSinceLine_ = 0;
};

// The report, written to the process log. Called when memory is short, so a line that cannot be
// built is dropped: the refusal it reports goes ahead all the same.
class MemoryWatch {
 public:
  MemoryWatch(const MemoryBudget& budget, Logger& log) : report_(budget), log_(log) {}

  void refused(std::string_view what) noexcept;
  void fitted() noexcept {
    if (!report_.refusing()) return;
    fittedSlow();
  }

 private:
  void fittedSlow() noexcept;

  RefusalReport report_;
  Logger& log_;
};

}  // namespace vedur
