#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/handler.hpp"
#include "consensus/pos/registry.hpp"
#include "consensus/pos/values.hpp"

namespace vedur {
class MemoryBudget;
}

namespace vedur::api {

// Appends the claim reply body: one compact array of {"Address","Amount","Epoch"} objects in the
// given order, then a single line feed.
void appendRewardsJson(std::string& out, const std::vector<pos::Reward>& rewards);

// The same body for a held claim, made from the records where they lie as the socket takes it:
// the address is escaped once, and each piece is filled from the records themselves, so a claim
// of any size costs one escaped address and one piece. Sent, it settles the claim; dropped
// before that, it lets the records go back unclaimed.
class ClaimJson final : public BodySource {
 public:
  static constexpr size_t kPieceBytes = 16384;

  // Everything the body will need, counted in `budget` and taken at once, so that nothing can
  // fail for memory once the reply starts. Null, taking nothing, when the heap has no room or
  // the budget says memory has run out.
  static std::unique_ptr<ClaimJson> make(std::string_view address, MemoryBudget& budget);
  ~ClaimJson() override;

  // The records to write; their length is then counted by measure().
  void attach(pos::PendingClaim claim);
  // Counts up to `records` more records' length; true once the body's whole length is known.
  // In steps, so that a long claim does not hold its thread from other connections.
  bool measure(size_t records);

  uint64_t size() const override { return size_; }
  std::string_view next() override;
  void sent() override { claim_.settle(); }

 private:
  ClaimJson(std::string prefix, MemoryBudget& budget, size_t taken);
  bool advance();
  std::string_view numbers(uint64_t amount, int64_t epoch);

  // `,{"Address":"...","Amount":` — every record starts with it, the first without the comma.
  const std::string prefix_;
  MemoryBudget& budget_;
  const size_t taken_;  // from the budget
  std::string piece_;
  pos::PendingClaim claim_;
  pos::PendingClaim::Cursor counting_, writing_;
  uint64_t size_ = 0;
  uint64_t measured_ = 0;  // records
  bool counted_ = false;

  enum class Step { kOpen, kRecord, kNumbers, kDone };
  Step step_ = Step::kOpen;
  bool first_ = true;
  std::string_view part_;  // what is left of the text being copied into pieces
  char numbers_[64];       // a record's amount and epoch, as text
  size_t numbersSize_ = 0;
};

}  // namespace vedur::api
