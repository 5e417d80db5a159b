/*
 * Turns a clock reading into a decimal UTC number and derives from it a serial higher than the
 * previous one, even when the clock has gone back.
 */
#include "updater/verify/serial.h"

#include <limits>

namespace verify {

namespace {

bool ToUtc(std::time_t time, std::tm& out) { return gmtime_r(&time, &out) != nullptr; }

}  // namespace

uint64_t UtcSerial(std::time_t now) {
  std::tm t{};
  if (!ToUtc(now, t)) return 0;
  // For 2024-03-05 07:08:09 the date is 20240305 and the result 20240305070809.
  const uint64_t date = static_cast<uint64_t>(t.tm_year + 1900) * 10000 + static_cast<uint64_t>(t.tm_mon + 1) * 100 +
                        static_cast<uint64_t>(t.tm_mday);
  return date * 1000000 + static_cast<uint64_t>(t.tm_hour) * 10000 + static_cast<uint64_t>(t.tm_min) * 100 +
         static_cast<uint64_t>(t.tm_sec);
}

platform::Result<uint64_t> NextSerial(std::optional<uint64_t> previous, std::time_t now) {
  const uint64_t serial = UtcSerial(now);
  if (!previous || serial > *previous) return serial;
  // Adding 1 to the maximum would wrap to 0.
  if (*previous == std::numeric_limits<uint64_t>::max())
    return platform::Error(platform::ErrorKind::Malformed, "the previous serial " + std::to_string(*previous) + " cannot grow any further");
  return *previous + 1;
}

}  // namespace verify
