#include "support/query.hpp"

#include "support/percent_decode.hpp"

namespace vedur {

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
    if (!percentDecode(rawName, decodedName, PlusSign::Space) || decodedName != name) continue;
    // A matching name with a malformed value does not count; a later piece may still match.
    if (percentDecode(rawValue, value, PlusSign::Space)) return value;
  }
  return {};
}

}  // namespace vedur
