#include "updater/verify/serial.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace verify {

namespace {

bool ToUtc(std::time_t time, std::tm& out) { return gmtime_r(&time, &out) != nullptr; }

bool IsTag(std::string_view line, std::string_view tag) {
  if (line.size() < tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tag[i]) return false;
  }
  return true;
}

}  // namespace

uint64_t UtcSerial(std::time_t now) {
  std::tm t{};
  if (!ToUtc(now, t)) return 0;
  const uint64_t date = static_cast<uint64_t>(t.tm_year + 1900) * 10000 + static_cast<uint64_t>(t.tm_mon + 1) * 100 +
                        static_cast<uint64_t>(t.tm_mday);
  return date * 1000000 + static_cast<uint64_t>(t.tm_hour) * 10000 + static_cast<uint64_t>(t.tm_min) * 100 +
         static_cast<uint64_t>(t.tm_sec);
}

platform::Result<uint64_t> NextSerial(std::optional<uint64_t> previous, std::time_t now) {
  const uint64_t serial = UtcSerial(now);
  if (!previous || serial > *previous) return serial;
  if (*previous == std::numeric_limits<uint64_t>::max())
    return platform::Error(platform::ErrorKind::Malformed, "the previous serial " + std::to_string(*previous) + " cannot grow any further");
  return *previous + 1;
}

std::optional<uint64_t> ManifestSerial(std::string_view manifest) {
  std::optional<uint64_t> highest;
  while (!manifest.empty()) {
    const size_t end = manifest.find_first_of("\r\n");
    std::string_view line = manifest.substr(0, end);
    manifest.remove_prefix(end == std::string_view::npos ? manifest.size() : end + 1);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!IsTag(line, "<serial>")) continue;
    line.remove_prefix(8);
    uint64_t value = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || next == line.data()) continue;
    if (!highest || value > *highest) highest = value;
  }
  return highest;
}

std::string UtcTimestamp(std::time_t time) {
  std::tm t{};
  if (!ToUtc(time, t)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace verify
