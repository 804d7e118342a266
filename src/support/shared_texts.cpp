#include "support/shared_texts.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <new>

#include "support/keyed_hash.hpp"

namespace vedur {

namespace {
// What an entry costs beside its bytes: the string and its shared owner, a table slot, a code.
constexpr size_t kEntryOverhead = 96;
}  // namespace

struct SharedTexts::Table {
  struct Entry {
    std::shared_ptr<const std::string> text;
    uint64_t holds = 0;
  };
  // Keyed by the entry's own bytes, which live as long as the entry; a client picks them, so
  // the hash is keyed with the process's secret.
  boost::unordered_flat_map<std::string_view, Code, StringHash, std::equal_to<>> codes;
  std::vector<Entry> entries;
  std::vector<Code> free;
};

SharedTexts::SharedTexts(MemoryBudget& budget)
    : budget_(budget), table_(std::make_unique<Table>()) {}

SharedTexts::~SharedTexts() = default;

SharedTexts::Code SharedTexts::acquire(std::string_view text, uint32_t holds) {
  std::lock_guard lock(mu_);
  Table& t = *table_;
  if (auto it = t.codes.find(text); it != t.codes.end()) {
    t.entries[it->second].holds += holds;
    return it->second;
  }
  const size_t cost = text.size() + kEntryOverhead;
  if (!budget_.tryTake(cost)) return kNone;
  try {
    // Room in every container first, so that nothing below can fail half-way.
    // `free` can always take back every entry, so release() never allocates.
    if (t.free.empty() && t.entries.size() == t.entries.capacity()) {
      t.entries.reserve(2 * t.entries.size() + 8);
      t.free.reserve(t.entries.capacity());
    }
    t.codes.reserve(t.codes.size() + 1);
    auto stored = std::make_shared<const std::string>(text);
    Code code;
    if (t.free.empty()) {
      code = static_cast<Code>(t.entries.size());
      t.entries.emplace_back();
    } else {
      code = t.free.back();
      t.free.pop_back();
    }
    t.codes.emplace(std::string_view(*stored), code);
    t.entries[code] = Table::Entry{std::move(stored), holds};
    return code;
  } catch (const std::bad_alloc&) {
    budget_.give(cost);
    return kNone;
  }
}

void SharedTexts::release(Code code, uint32_t holds) {
  std::shared_ptr<const std::string> last;  // freed after the lock
  {
    std::lock_guard lock(mu_);
    Table& t = *table_;
    Table::Entry& e = t.entries[code];
    e.holds -= holds;
    if (e.holds != 0) return;
    t.codes.erase(std::string_view(*e.text));
    budget_.give(e.text->size() + kEntryOverhead);
    last = std::move(e.text);
    t.free.push_back(code);  // has room: reserved with the entry
  }
}

std::shared_ptr<const std::string> SharedTexts::text(Code code) const {
  std::lock_guard lock(mu_);
  return table_->entries[code].text;
}

size_t SharedTexts::size() const {
  std::lock_guard lock(mu_);
  return table_->codes.size();
}

}  // namespace vedur
