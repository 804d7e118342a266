/*
 * Reports memory refusals and recoveries as a two-state switch: refusing_ flips only when a line
 * is due, under mu_, which also guards the count and last-line time. MemoryWatch supplies the
 * clock and logs the returned line once mu_ is released.
 */
#include "support/memory_watch.hpp"

#include "support/log.hpp"

namespace vedur {

std::optional<std::string> RefusalReport::refused(std::string_view what, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++refusedSinceLine_;
  if (refusing_.load(std::memory_order_relaxed) || quiet(now)) return std::nullopt;
  refusing_.store(true, std::memory_order_relaxed);
  lined_ = true;
  lastLine_ = now;
  // The count restarts at the refusal being announced, leaving out those the quiet time held back
  // before it.
  refusedSinceLine_ = 1;
  std::string line = "memory budget exhausted: refusing ";
  line.append(what);
  line.append(" (503); ");
  line.append(std::to_string(budget_.used()));
  line.append(" bytes in use of a budget of ");
  line.append(std::to_string(budget_.limit()));
  line.append(" bytes, set from ");
  line.append(budget_.origin());
  return line;
}

std::optional<std::string> RefusalReport::fittedSlow(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Checked again because fitted() reads the flag unlocked, so two threads can arrive together.
  // After refusals announced at 0 s, a fit at 3 s stays silent; one at 5 s reports.
  if (!refusing_.load(std::memory_order_relaxed) || quiet(now)) return std::nullopt;
  refusing_.store(false, std::memory_order_relaxed);
  lastLine_ = now;
  std::string line = "memory budget: room again, ";
  line.append(std::to_string(budget_.used()));
  line.append(" bytes in use of ");
  line.append(std::to_string(budget_.limit()));
  line.append("; ");
  line.append(std::to_string(refusedSinceLine_));
  line.append(" requests refused since refusals began");
  refusedSinceLine_ = 0;
  return line;
}

void MemoryWatch::refused(std::string_view what) noexcept {
  try {
    if (auto line = report_.refused(what, RefusalReport::Clock::now())) log_.log(*line);
  } catch (...) {
  }
}

void MemoryWatch::fittedSlow() noexcept {
  try {
    if (auto line = report_.fitted(RefusalReport::Clock::now())) log_.log(*line);
  } catch (...) {
  }
}

}  // namespace vedur
