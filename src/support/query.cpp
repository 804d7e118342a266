#include "support/query.hpp"

#include "support/hex.hpp"

namespace vedur {

bool decodeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      const int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::string decodedName, value;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    const size_t eq = piece.find('=');
    const std::string_view rawName = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (!decodeQueryComponent(rawName, decodedName) || decodedName != name) continue;
    // A matching name with a malformed value does not count; a later piece may still match.
    if (decodeQueryComponent(rawValue, value)) return value;
  }
  return {};
}

}  // namespace vedur
