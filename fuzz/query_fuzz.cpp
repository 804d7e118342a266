// Fuzzes query parameter lookup against a plain model that splits the whole query into pairs
// first, and checks that any name and value survive being percent-encoded into a query.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/query.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes '+' to a space and %XX to one byte. A single broken escape makes the whole result
// nullopt, so allPairs drops that pair instead of keeping it half decoded.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // The isHex checks above must come first: stoi throws on non-digits and would accept a sign
      // or leading space.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every usable piece of the query, in order.
Pairs allPairs(std::string_view q) {
  Pairs pairs;
  size_t start = 0;
  // An amp at q.size() puts start one past the end and stops the loop; start == q.size(), as after
  // a trailing '&', yields only an empty piece.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    const std::string_view piece = q.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    // Without '=', eq is npos and substr takes the whole piece as the name, so "a" reads as "a"
    // with an empty value.
    auto name = unescape(piece.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (name && value) pairs.emplace_back(*name, *value);
  }
  return pairs;
}

// The first match wins, and an absent name gives the same empty string as an empty value.
std::string modelValue(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return {};
}

// Percent-encodes every byte but letters and digits, in either hex case; spaces become '+'.
std::string encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Unsigned, so that b >> 4 stays within 0 to 15 for bytes above 0x7F.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      // Odd bytes get upper case, even ones lower: '/' (0x2F) becomes %2F, ':' (0x3A) becomes %3a.
      const char* digits = b % 2 ? "0123456789ABCDEF" : "0123456789abcdef";
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0xF];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> names = {"address", ""};
  const Pairs pairs = allPairs(in);
  if (!pairs.empty()) names.push_back(pairs.front().first);
  if (pairs.size() > 1) names.push_back(pairs.back().first);
  for (const auto& name : names) {
    check(vedur::queryValue(in, name) == modelValue(pairs, name), "lookup differs from the model");
  }

  if (size > 0) {
    // cut lies in 1..size, so either part may be empty: size 5 with a first byte of 7 gives cut 3,
    // name bytes 1-2 and value bytes 3-4.
    const size_t cut = 1 + data[0] % size;
    const std::string_view name = in.substr(1, cut - 1), value = in.substr(cut);
    // Two unusable pieces come first and a duplicate name last; lookup must skip the former and
    // ignore the latter.
    const std::string query =
        "x;=1&%zz=2&" + encode(name) + "=" + encode(value) + "&" + encode(name) + "=later";
    check(vedur::queryValue(query, name) == value, "encoded pair does not read back");
  }
  return 0;
}
