#pragma once

#include <string>
#include <string_view>

namespace vedur {

// Decodes every "%XY" escape of a URL path into `out`. Returns false, leaving `out` unspecified,
// when a '%' is not followed by two hex digits. '+' is not a space in a path and stays as it is.
bool percentDecode(std::string_view in, std::string& out);

// True when cleanPath would return `path` unchanged; lets the common request skip the copy.
bool isCleanPath(std::string_view path);

// The canonical form of a request path: rooted, no empty, "." or ".." segments (".." climbs one
// segment and stops at the root), and a trailing '/' kept when the result is not the root.
std::string cleanPath(std::string_view path);

// Appends `path` escaped for a Location header: bytes other than letters, digits and
// "-_.~$&+,/:;=@*" become upper-case "%XY".
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace vedur
