#pragma once

// Integers written as text straight onto the end of a string: no locale, no temporary string.

#include <charconv>
#include <concepts>
#include <limits>
#include <string>

namespace vedur {

// Appends `value` in `base` (10, or 16 with lower-case digits; any base from 2 to 36 works).
template <std::integral Int>
void appendInteger(std::string& out, Int value, int base = 10) {
  // Room for the longest form, base 2, and a sign.
  char digits[std::numeric_limits<Int>::digits + 2];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
}

}  // namespace vedur
