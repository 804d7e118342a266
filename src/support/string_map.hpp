#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/keyed_hash.hpp"

namespace vedur {

// The hash of every string-keyed table whose keys a client chooses: keyed with the process's
// key as it was when the table was made, so no client can aim its keys at one bucket. Searches
// take a string_view, without building a std::string per lookup.
struct StringHash {
  using is_transparent = void;
  // Boost's open-addressing tables then use the hash as it is, without mixing it once more.
  using is_avalanching = void;
  HashKey key = processHashKey();
  // Deliberately not noexcept: libstdc++ then keeps each entry's hash beside it, so a lookup
  // compares strings only on a full hash match and growing the table never rehashes a key.
  // With a noexcept hasher it does neither, and large registries pay for it in cache misses.
  size_t operator()(std::string_view s) const { return keyedHash(key, s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace vedur
