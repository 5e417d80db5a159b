// The values the system's own small records hold, checked alike in every record: a
// value of one line, a count of bytes, a SHA-256 in the lower-case hex the system
// writes. A record that fails any of them is damaged, whichever record it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace formats {

// Not empty, and no control character: a value that stays on its own line.
bool IsCleanValue(std::string_view value);

// Decimal digits only, no sign: a count of bytes that fits 64 bits.
std::optional<std::int64_t> ParseCount(std::string_view text);

// 64 lower-case hex digits.
bool IsSha256Hex(std::string_view text);

// A record's fields by key.
using RecordFields = std::map<std::string, std::string, std::less<>>;

// A record of one line naming its format and version ("updater-partial 1"), then one
// "key value" line each, every line ending in LF: each key one of `known`, given once,
// with a clean value. A Malformed error says which line failed and how.
platform::Result<RecordFields> ReadRecordFields(std::string_view bytes, std::string_view firstLine,
                                                std::span<const std::string_view> known);

}  // namespace formats
