/*
 * Reads and writes the record of the device's place in the fleet, and decides whether a place
 * falls within a share.
 */
#include "updater/formats/fleet_place.h"

#include "updater/formats/publication_stamp.h"
#include "updater/formats/record_fields.h"

namespace formats {

namespace {

constexpr std::string_view kFirstLine = "updater-fleet-place 1";
constexpr std::string_view kFields[] = {"place", "round"};
constexpr char kHex[] = "0123456789abcdef";

platform::Error Malformed(const std::string& what) {
  return platform::Error(platform::ErrorKind::Malformed, "kept place in the fleet: " + what);
}

}  // namespace

platform::Result<FleetPlace> ParseFleetPlace(std::string_view bytes) {
  platform::Result<RecordFields> read = ReadRecordFields(bytes, kFirstLine, kFields);
  if (!read.ok()) return Malformed(read.error().message());
  const auto place = read->find("place");
  if (place == read->end()) return Malformed("no place");
  const auto round = read->find("round");
  if (round == read->end()) return Malformed("no round");
  FleetPlace kept;
  if (place->second.size() != 16) return Malformed("a place that is not 16 hex digits: " + place->second);
  for (const char c : place->second) {
    // The search covers the 16 digits and not the terminating NUL; upper-case digits are refused.
    const char* digit = std::char_traits<char>::find(kHex, 16, c);
    if (digit == nullptr) return Malformed("a place that is not 16 hex digits: " + place->second);
    // Each digit moves the earlier ones up four bits ("9f" gives 9, then 159), so 16 digits fill
    // the 64 bits exactly.
    kept.place = kept.place << 4 | static_cast<std::uint64_t>(digit - kHex);
  }
  const std::optional<std::uint64_t> number = ParseSerial(round->second);
  if (!number) return Malformed("a round that is not a whole number: " + round->second);
  kept.round = *number;
  return kept;
}

std::string FormatFleetPlace(const FleetPlace& place) {
  std::string hex(16, '0');
  // Index 15 takes the lowest four bits and index 0 the highest, and leading zeros stay, since the
  // reader insists on 16 digits.
  for (int i = 15; i >= 0; --i) hex[static_cast<size_t>(i)] = kHex[(place.place >> (4 * (15 - i))) & 0xf];
  return std::string(kFirstLine) + "\nplace " + hex + "\nround " + std::to_string(place.round) + "\n";
}

// The comparison is strict, so a share of 0 holds no place. A share of a quarter holds places
// whose upper half is below 0x40000000, and that value itself is outside.
bool InShare(std::uint64_t place, std::uint32_t share) {
  if (share >= kWholeFleet) return true;
  // The place's upper 32 bits against the share's fraction of 2^32, exactly: both sides
  // stay below 2^46.
  return (place >> 32) * kWholeFleet < static_cast<std::uint64_t>(share) << 32;
}

}  // namespace formats
