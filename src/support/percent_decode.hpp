#pragma once

// Decoding of percent escapes, shared by request paths and query strings.

#include <string>
#include <string_view>

namespace vedur {

// What '+' stands for: itself in a path, a space in a query.
enum class PlusSign : bool { Literal, Space };

// Decodes every "%XY" escape (hex digits in either case) of `in` into `out`, and '+' as `plus`
// says. Returns false, leaving `out` unspecified, when a '%' is not followed by two hex digits.
bool percentDecode(std::string_view in, std::string& out, PlusSign plus);

}  // namespace vedur
