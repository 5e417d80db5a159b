/*
 * Writes UTC times as decimal serials, reads them back, and picks a next serial above the previous
 * one even when the clock stands still or runs backwards.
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
  // tm_year counts from 1900 and tm_mon from 0. 2024-03-05 07:08:09 gives date 20240305 and serial
  // 20240305070809.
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

std::optional<std::time_t> SerialTime(uint64_t serial) {
  std::tm t{};
  t.tm_sec = static_cast<int>(serial % 100);
  t.tm_min = static_cast<int>(serial / 100 % 100);
  t.tm_hour = static_cast<int>(serial / 10000 % 100);
  t.tm_mday = static_cast<int>(serial / 1000000 % 100);
  t.tm_mon = static_cast<int>(serial / 100000000 % 100) - 1;
  const uint64_t year = serial / 10000000000;
  // Seconds may reach 99 because NextSerial can count past 59; timegm carries them, so
  // 20240305070860 becomes 07:09:00.
  if (year < 1970 || year > 9999 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 99)
    return std::nullopt;
  t.tm_year = static_cast<int>(year) - 1900;
  const std::time_t time = timegm(&t);
  // As a time, -1 is the last second of 1969, already excluded by the year check, so here it means
  // failure.
  if (time == static_cast<std::time_t>(-1)) return std::nullopt;
  return time;
}

}  // namespace verify
