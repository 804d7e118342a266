#pragma once

#include <array>
#include <climits>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vedur {

// Lets string-keyed maps be searched with a string_view, without building a std::string per lookup.
struct StringHash {
  using is_transparent = void;
  // Deliberately not noexcept: libstdc++ then keeps each entry's hash beside it, so a lookup
  // compares strings only on a full hash match and growing the table never rehashes a key.
  // With a noexcept hasher it does neither, and large registries pay for it in cache misses.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A string-keyed map split by hash into independent tables. A table that outgrows its buckets
// rehashes everything it holds while its users wait; split this way, each growth step moves one
// shard's entries, so a map of millions stalls its callers for a fraction of a millisecond
// rather than a tenth of a second. Values never move once stored.
template <typename V, unsigned kShardBits = 6>
class ShardedStringMap {
 public:
  V* find(std::string_view key) {
    auto& map = shard(key);
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }
  const V* find(std::string_view key) const {
    return const_cast<ShardedStringMap*>(this)->find(key);
  }

  // Stores `value` under `key`, replacing any earlier value. Returns the stored value and
  // whether the key is new.
  std::pair<V*, bool> insertOrAssign(std::string_view key, V value) {
    auto& map = shard(key);
    if (auto it = map.find(key); it != map.end()) {
      it->second = std::move(value);
      return {&it->second, false};
    }
    auto it = map.emplace(std::string(key), std::move(value)).first;
    ++size_;
    return {&it->second, true};
  }

  void erase(std::string_view key) {
    auto& map = shard(key);
    if (auto it = map.find(key); it != map.end()) {
      map.erase(it);
      --size_;
    }
  }

  size_t size() const { return size_; }

 private:
  StringMap<V>& shard(std::string_view key) {
    // The top bits pick the shard; each table then spreads its keys by the whole hash.
    return shards_[StringHash{}(key) >> (sizeof(size_t) * CHAR_BIT - kShardBits)];
  }

  std::array<StringMap<V>, size_t{1} << kShardBits> shards_;
  size_t size_ = 0;
};

}  // namespace vedur
