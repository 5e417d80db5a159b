/*
 * Reads and writes the two stamps of a signed manifest, its serial and its expiry time. Both
 * parsers check the characters of the whole text before computing a value, and return nothing
 * instead of a partial result. ManifestSerial runs the full manifest parser and sends each serial
 * it collected through ParseSerial.
 */
#include "updater/formats/publication_stamp.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/text.h"
#include "updater/formats/manifest.h"

namespace formats {

std::optional<std::uint64_t> ParseSerial(std::string_view text) {
  // from_chars alone would take a leading sign and stop at the first letter.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can exceed 64 bits: 18446744073709551615 is accepted, and one more gives an
  // out-of-range error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ManifestSerial(std::string_view manifest) {
  std::optional<std::uint64_t> highest;
  for (const std::u16string& text : ParseManifestText(manifest).serials) {
    const std::optional<std::uint64_t> serial = ParseSerial(platform::Narrow(text));
    // Unreadable serials are skipped, so "7", "x" and "12" give 12.
    if (serial && (!highest || *serial > *highest)) highest = serial;
  }
  return highest;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  // Once this passes, each 'd' position holds a digit, which lets field subtract '0' without
  // checks of its own.
  for (size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kShape[i]) return std::nullopt;
  auto field = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(5, 2) - 1;
  tm.tm_mday = field(8, 2);
  tm.tm_hour = field(11, 2);
  tm.tm_min = field(14, 2);
  tm.tm_sec = field(17, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  // timegm reads the fields as UTC, whatever the local time zone, and normalises tm in place:
  // 2023-02-30 comes back as March 2, so the day below is 2 instead of 30.
  const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&tm));
  // A day past its month's end (February 30) rolls into the next month.
  if (tm.tm_mday != field(8, 2)) return std::nullopt;
  return seconds;
}

std::string UtcTimestamp(std::time_t time) {
  std::tm t{};
  // Fails when the year does not fit the tm field; the caller then gets an empty string.
  if (gmtime_r(&time, &t) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace formats
