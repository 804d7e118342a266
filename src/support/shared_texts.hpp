#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/memory_budget.hpp"

namespace vedur {

// Texts held while something refers to them: each distinct text is stored once with a count of
// its holders, and freed when the last lets go. For texts that clients choose freely and that
// records keep only for a while (a stake's type, a target that names no known address): a
// client replacing its record again and again then holds one text, not every text it ever sent.
//
// Codes are small and reused once freed; they mean nothing outside the table.
class SharedTexts {
 public:
  using Code = uint32_t;
  static constexpr Code kNone = UINT32_MAX;

  explicit SharedTexts(MemoryBudget& budget);
  SharedTexts(const SharedTexts&) = delete;
  SharedTexts& operator=(const SharedTexts&) = delete;
  ~SharedTexts();

  // The code of `text`, with `holds` more holders; kNone, changing nothing, when a new text
  // finds no room within the budget.
  Code acquire(std::string_view text, uint32_t holds = 1);
  // Drops `holds` holders of `code`; the text is freed with its last.
  void release(Code code, uint32_t holds = 1);
  // The text of a held code. Shared, so a reader keeps it even if its holders let go meanwhile.
  std::shared_ptr<const std::string> text(Code code) const;

  size_t size() const;

 private:
  struct Table;
  MemoryBudget& budget_;
  mutable std::mutex mu_;
  std::unique_ptr<Table> table_;
};

}  // namespace vedur
