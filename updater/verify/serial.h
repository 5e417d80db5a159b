// How a publication's serial grows; it is read and written as updater/formats/
// publication_stamp.h says.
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
// The UTC time a serial names, a second past 59 carried on (previous + 1 may give one);
// none where it names no time.
std::optional<std::time_t> SerialTime(uint64_t serial);

}  // namespace verify
