// Phased releases on the device: whether the release a manifest offers reaches this
// device now. The device draws its place in the fleet once, at random, and keeps it with
// the rest of the client's state (fleet.place in its kept-state folder); it is never sent.
// The same devices are therefore first for every release, and a place changes only when a
// manifest asks for a later round of the draw. A damaged record is removed and drawn anew.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/device.h"
#include "updater/formats/rollout.h"

namespace engine {

// Where the place is kept for the client in `appDir` (ending in a backslash).
std::u16string FleetPlacePath(const std::u16string& appDir);

// The device's place for draw round `round`: the kept one where it is whole and of that
// round or a later one, else a new draw (libsodium's randombytes), kept durably before it
// counts. None where it cannot be kept: a place drawn anew at every run would reach every
// share in the end, so such a device waits for the whole fleet. `note` hears what went
// wrong, for the log.
std::optional<std::uint64_t> PlaceInFleet(const platform::Device& device, const std::u16string& appDir,
                                          std::uint64_t round, const std::function<void(const std::u16string&)>& note);

struct PhasingVerdict {
  bool offered = true;
  std::u16string why;  // for the log; empty where the release is not phased
};

// The rollout lines of the manifest read last, and what they decide for this device.
class Phasing {
 public:
  void TakeManifest(formats::RolloutLines lines) { lines_ = std::move(lines); }
  void ForgetManifest() { lines_ = {}; }
  bool Phased() const { return !lines_.Empty(); }

  // At `now`: a halted release is offered to none; otherwise `personAsks` (a person
  // started the check and takes a phased release at once) passes the phasing, and the
  // device's place decides. Lines that cannot be read offer the release to none but a
  // person who asks. The place is drawn only where it decides.
  PhasingVerdict Judge(const platform::Device& device, const std::u16string& appDir, std::int64_t now,
                       bool personAsks) const;

 private:
  formats::RolloutLines lines_;
};

}  // namespace engine
