/*
 * Holds the syntax and value checks for small text records. ReadRecordFields consumes the bytes
 * line by line, matches the first line exactly, then collects key and value pairs in whatever
 * order they come, stopping at the first error. It does not report a key that is absent; that is
 * left to the caller, as are the meaning and range of the values.
 */
#include "updater/formats/record_fields.h"

#include <charconv>

namespace formats {

bool IsCleanValue(std::string_view value) {
  if (value.empty()) return false;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and wrongly
  // count as a control character.
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t value = 0;
  // from_chars accepts a minus sign for a signed type, so "-5" has to be refused here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

platform::Result<RecordFields> ReadRecordFields(std::string_view bytes, std::string_view firstLine,
                                                std::span<const std::string_view> known) {
  auto malformed = [](std::string what) { return platform::Error(platform::ErrorKind::Malformed, std::move(what)); };
  RecordFields fields;
  bool first = true;
  int lineNumber = 0;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    // A record cut off in the middle of its last line is refused instead of being read with a
    // shortened value.
    if (end == std::string_view::npos) return malformed("the last line has no LF");
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    ++lineNumber;
    if (first) {
      if (line != firstLine) return malformed("line 1 is not \"" + std::string(firstLine) + "\"");
      first = false;
      continue;
    }
    const std::string number = "line " + std::to_string(lineNumber);
    // Only the first space separates, so a value may contain spaces itself.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return malformed(number + " has no value");
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    bool isKnown = false;
    for (const std::string_view field : known) isKnown = isKnown || key == field;
    if (!isKnown) return malformed(number + " names no field of the record");
    if (!IsCleanValue(value)) return malformed(number + " has an empty or odd value");
    // emplace keeps the existing entry and returns false for a repeated key, so neither value
    // silently wins.
    if (!fields.emplace(key, value).second) return malformed(std::string(key) + " is given twice");
  }
  if (first) return malformed("the record is empty");
  return fields;
}

}  // namespace formats
