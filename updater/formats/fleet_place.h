// The device's place in the fleet, drawn once at random and kept with the rest of the
// client's state (fleet.place in its kept-state folder), never sent anywhere:
//   updater-fleet-place 1
//   place 9f3a64c2d0e1b857
//   round 0
// `place` is 16 lower-case hex digits, a point of [0, 2^64) read as a fraction of the
// fleet; `round` the round of the draw the maker asked for (rollout.h) when it was drawn.
// One "key value" line each, ended by LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "updater/formats/rollout.h"

namespace formats {

inline constexpr std::int64_t kMaxFleetPlaceRecordBytes = 256;

struct FleetPlace {
  std::uint64_t place = 0;
  std::uint64_t round = 0;

  bool operator==(const FleetPlace&) const = default;
};

// ErrorKind::Malformed, naming what is wrong, for anything but a record that
// FormatFleetPlace writes.
platform::Result<FleetPlace> ParseFleetPlace(std::string_view bytes);
std::string FormatFleetPlace(const FleetPlace& place);

// Whether a place falls within a share (hundredths of a percent): the places below the
// share's fraction of 2^64 do, so a larger share holds every place a smaller one holds.
bool InShare(std::uint64_t place, std::uint32_t share);

}  // namespace formats
