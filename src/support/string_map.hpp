#pragma once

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

}  // namespace vedur
