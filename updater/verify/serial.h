// A product's publication serial and the times that update.info carries:
//   <serial>N                    N grows with every publication of the product
//   <expires>YYYY-MM-DDThh:mm:ssZ
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "updater/verify/sodium.h"

namespace verify {

// The UTC time as the number YYYYMMDDhhmmss.
uint64_t UtcSerial(std::time_t now);
// The serial of a publication at `now` after one of `previous`: the time's serial, or
// previous + 1 where that would not be higher.
platform::Result<uint64_t> NextSerial(std::optional<uint64_t> previous, std::time_t now);
// The highest "<serial>N" of a manifest (tags ignore case), if any line holds a number.
std::optional<uint64_t> ManifestSerial(std::string_view manifest);
// "YYYY-MM-DDThh:mm:ssZ"
std::string UtcTimestamp(std::time_t time);

}  // namespace verify
