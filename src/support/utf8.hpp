#pragma once

// The one rule for well-formed UTF-8 that the JSON reader repairs by and the writer escapes by.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vedur {

// How a UTF-8 sequence starting with a given byte must go on: the number of continuation bytes
// and the range the first of them must fall in, which is narrower than 0x80..0xBF after the
// leads that could otherwise spell overlong forms, surrogates or code points past U+10FFFF.
// `continuations` is -1 for a byte that cannot start a sequence, 0 for ASCII.
struct Utf8Lead {
  int continuations;
  unsigned char firstMin = 0x80;
  unsigned char firstMax = 0xBF;
};

constexpr Utf8Lead utf8Lead(unsigned char b) {
  if (b < 0x80) return {0};
  if (b < 0xC2) return {-1};  // a continuation byte, or a lead that could only be overlong
  if (b < 0xE0) return {1};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};  // 0xA0 and up would encode a surrogate
  if (b < 0xF0) return {2};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b < 0xF4) return {3};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1};
}

// The length of the well-formed sequence at the start of `s`; 0 when none starts there.
constexpr size_t wellFormedLength(std::string_view s) {
  if (s.empty()) return 0;
  const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(s[0]));
  if (lead.continuations < 0 || s.size() <= static_cast<size_t>(lead.continuations)) return 0;
  for (size_t i = 1; i <= static_cast<size_t>(lead.continuations); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < (i == 1 ? lead.firstMin : 0x80) || c > (i == 1 ? lead.firstMax : 0xBF)) return 0;
  }
  return static_cast<size_t>(lead.continuations) + 1;
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Writes the UTF-8 form of a code point (not a surrogate, at most U+10FFFF) to `out`, which has
// room for four bytes; returns its length.
constexpr size_t encodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace vedur
