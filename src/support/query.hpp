#pragma once

// Reading parameters from a raw (still encoded) URL query.

#include <string>
#include <string_view>

namespace vedur {

// The decoded value of the first parameter called `name` in `rawQuery`; empty when there is none.
// Pieces are split at '&'; a piece holding ';' or a malformed percent escape is skipped, as if it
// were absent; a piece without '=' has an empty value. In names and values '+' stands for a space
// and %XX (hex digits in either case) for that byte. Names are compared byte for byte after
// decoding.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace vedur
