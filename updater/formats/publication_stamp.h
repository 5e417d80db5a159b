// What a signed manifest says of its publication: "<serial>N", where N is a whole decimal
// number that grows with every publication of a product, and "<expires>" followed by a
// UTC time "YYYY-MM-DDThh:mm:ssZ" after which no client takes the manifest. The client,
// the publisher and the record of accepted serials read and write them here only.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace formats {

// A whole decimal number that fits in 64 bits; nothing before or after it.
std::optional<std::uint64_t> ParseSerial(std::string_view text);
// The highest "<serial>" of a manifest that reads as a serial, if any.
std::optional<std::uint64_t> ManifestSerial(std::string_view manifest);

// "YYYY-MM-DDThh:mm:ssZ" exactly, every field in its range, as seconds since the epoch.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);
std::string UtcTimestamp(std::time_t time);

}  // namespace formats
