// The values the system's own small records hold, checked alike in every record: a
// value of one line, a count of bytes, a SHA-256 in the lower-case hex the system
// writes. A record that fails any of them is damaged, whichever record it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace formats {

// Not empty, and no control character: a value that stays on its own line.
bool IsCleanValue(std::string_view value);

// Decimal digits only, no sign: a count of bytes that fits 64 bits.
std::optional<std::int64_t> ParseCount(std::string_view text);

// 64 lower-case hex digits.
bool IsSha256Hex(std::string_view text);

}  // namespace formats
