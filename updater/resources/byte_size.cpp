/*
 * Writes byte counts as text, rounded in decimal units or exact in binary ones.
 */
#include "updater/resources/byte_size.h"

#include <cstdio>
#include <iterator>

std::string HumanBytes(std::int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The bound is 999.95 because one decimal would round such a value to "1000.0": 999,950 bytes
  // become "1.0 MB".
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ExactBytes(std::int64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes <= 0 || bytes % 1024 != 0) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  std::int64_t value = bytes / 1024;
  size_t unit = 0;
  // Stops before a division would leave a remainder: 1,572,864 bytes stay "1536 KiB".
  while (value % 1024 == 0 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return std::to_string(value) + " " + kUnits[unit];
}
