#include "api/server/rewards_json.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "support/integer_text.hpp"
#include "support/json_writer.hpp"
#include "support/memory_budget.hpp"

namespace vedur::api {

namespace {

constexpr std::string_view kEpochField = ",\"Epoch\":";

}  // namespace

void appendRewardsJson(std::string& out, const std::vector<pos::Reward>& rewards) {
  out += '[';
  for (size_t i = 0; i < rewards.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"Address\":";
    appendJsonString(out, rewards[i].Address);
    out += ",\"Amount\":";
    appendInteger(out, rewards[i].Amount);
    out += kEpochField;
    appendInteger(out, rewards[i].Epoch);
    out += '}';
  }
  out += "]\n";
}

std::unique_ptr<ClaimJson> ClaimJson::make(std::string_view address, MemoryBudget& budget) {
  size_t bytes = 0;
  try {
    std::string prefix = ",{\"Address\":";
    appendJsonString(prefix, address);
    prefix += ",\"Amount\":";
    // The escaped address is as long as the request's head allows; the piece is fixed. Counted
    // with the state, but out of the reserve the budget leaves for serving: a claim adds no
    // state, and one made when stakes fill the budget must still be served. Refused only when
    // memory itself has run out.
    bytes = prefix.capacity() + kPieceBytes + sizeof(ClaimJson);
    if (!budget.take(bytes)) return nullptr;
    return std::unique_ptr<ClaimJson>(new ClaimJson(std::move(prefix), budget, bytes));
  } catch (const std::bad_alloc&) {
    if (bytes != 0) budget.give(bytes);
    return nullptr;
  }
}

ClaimJson::ClaimJson(std::string prefix, MemoryBudget& budget, size_t taken)
    : prefix_(std::move(prefix)), budget_(budget), taken_(taken) {
  piece_.reserve(kPieceBytes);
}

ClaimJson::~ClaimJson() {
  budget_.give(taken_);
}

void ClaimJson::attach(pos::PendingClaim claim) {
  claim_ = std::move(claim);
  counting_ = claim_.records();
  writing_ = claim_.records();
  size_ = 1 + 2;  // "[" and "]\n"
}

bool ClaimJson::measure(size_t records) {
  uint64_t amount = 0;
  int64_t epoch = 0;
  for (size_t n = 0; n < records && !counted_; ++n) {
    if (!counting_.next(amount, epoch)) {
      counted_ = true;
      break;
    }
    size_ +=
        (measured_++ == 0 ? prefix_.size() - 1 : prefix_.size()) + numbers(amount, epoch).size();
  }
  return counted_;
}

std::string_view ClaimJson::numbers(uint64_t amount, int64_t epoch) {
  char* const end = numbers_ + sizeof numbers_;
  char* at = std::to_chars(numbers_, end, amount).ptr;
  at = std::copy(kEpochField.begin(), kEpochField.end(), at);
  at = std::to_chars(at, end, epoch).ptr;
  *at++ = '}';
  return {numbers_, static_cast<size_t>(at - numbers_)};
}

// Moves to the next text of the body; false at its end.
bool ClaimJson::advance() {
  uint64_t amount = 0;
  int64_t epoch = 0;
  switch (step_) {
    case Step::kOpen:
      part_ = "[";
      step_ = Step::kRecord;
      return true;
    case Step::kRecord:
      if (!writing_.next(amount, epoch)) {
        part_ = "]\n";
        step_ = Step::kDone;
        return true;
      }
      part_ = first_ ? std::string_view(prefix_).substr(1) : std::string_view(prefix_);
      first_ = false;
      numbersSize_ = numbers(amount, epoch).size();
      step_ = Step::kNumbers;
      return true;
    case Step::kNumbers:
      part_ = std::string_view(numbers_, numbersSize_);
      step_ = Step::kRecord;
      return true;
    case Step::kDone:
      return false;
  }
  return false;
}

std::string_view ClaimJson::next() {
  piece_.clear();
  while (piece_.size() < kPieceBytes) {
    if (part_.empty() && !advance()) break;
    const size_t n = std::min(part_.size(), kPieceBytes - piece_.size());
    piece_.append(part_.substr(0, n));
    part_.remove_prefix(n);
  }
  return piece_;
}

}  // namespace vedur::api
