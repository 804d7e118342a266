#pragma once

// Whether a byte string is well-formed UTF-8 under the same rule the reader and writer repair by:
// fuzz targets use it to tell inputs the repair rule decides from those it does not.

#include <string_view>

#include "support/json_reader.hpp"

inline bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const vedur::Utf8Lead lead = vedur::utf8Lead(static_cast<unsigned char>(s[i]));
    if (lead.continuations < 0) return false;
    if (s.size() - i <= static_cast<size_t>(lead.continuations)) return false;
    for (int k = 1; k <= lead.continuations; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if (c < (k == 1 ? lead.firstMin : 0x80) || c > (k == 1 ? lead.firstMax : 0xBF)) return false;
    }
    i += static_cast<size_t>(lead.continuations) + 1;
  }
  return true;
}
