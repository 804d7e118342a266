#pragma once

// Whether a byte string is well-formed UTF-8 under the same rule the reader and writer repair by:
// fuzz targets use it to tell inputs the repair rule decides from those it does not.

#include <string_view>

#include "support/utf8.hpp"

inline bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = vedur::wellFormedLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}
