#pragma once

// Writing JSON for response bodies, straight into a caller's buffer.

#include <string>
#include <string_view>

namespace vedur {

// Appends `s` as a quoted JSON string. Besides what JSON requires, '<', '>' and '&' are written
// as \u003c, \u003e and \u0026 so a reply cannot turn into markup when a browser sniffs it, and
// U+2028 and U+2029 are escaped because JavaScript source treats them as line ends. Each byte
// that is not part of well-formed UTF-8 becomes \ufffd, so the output is always valid UTF-8.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace vedur
