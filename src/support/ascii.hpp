#pragma once

// ASCII character classes, case and hexadecimal digits, as the protocols define them: never the
// C locale's, which a process may change and which knows letters beyond ASCII.

#include <algorithm>
#include <string_view>

namespace vedur {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `c` in lower case if it is an ASCII capital; any other byte as it is.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters, as HTTP compares field names and tokens.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, asciiLower, asciiLower);
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char lower = asciiLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

enum class HexCase { kUpper, kLower };

// The digit for the low four bits of `v`. URIs recommend upper case for percent-escapes; JSON's
// \u escapes are written in lower case.
constexpr char hexDigit(unsigned v, HexCase letters) {
  constexpr std::string_view kDigits = "0123456789ABCDEF0123456789abcdef";
  return kDigits[(v & 15) + (letters == HexCase::kLower ? 16 : 0)];
}

}  // namespace vedur
