#pragma once

#include <string>
#include <string_view>

namespace vedur {

// True when cleanPath would return `path` unchanged; lets the common request skip the copy.
bool isCleanPath(std::string_view path);

// The canonical form of a request path: rooted, no empty, "." or ".." segments (".." climbs one
// segment and stops at the root), and a trailing '/' kept when the result is not the root.
std::string cleanPath(std::string_view path);

// Appends `path` escaped for a Location header: bytes other than letters, digits and
// "-_.~$&+,/:;=@*" become upper-case "%XY".
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace vedur
