#pragma once

#include <ctime>
#include <string_view>

namespace vedur {

// The fixed-length HTTP date form, always in GMT: "Tue, 15 Dec 2026 07:30:00 GMT".
inline constexpr size_t kHttpDateSize = 29;

// Writes `t` into `out` (exactly kHttpDateSize bytes, no terminator).
void formatHttpDate(std::time_t t, char* out);

// The current time in that form. Formatting happens at most once per second on each thread, so
// every reply can carry a Date without a clock-to-text conversion of its own.
std::string_view currentHttpDate();

}  // namespace vedur
