/*
 * Decides whether a phased release is offered to this device, and words the reason for the log.
 * Judge settles what it can from the rollout lines, the share at the given time and the person's
 * wish, and only then asks PlaceInFleet for the device's number. That number is read from a small
 * record, or drawn and written when no usable record exists, so later checks compare the same
 * place with a growing share.
 */
#include "updater/engine/phasing.h"

#include <sodium.h>

#include <ctime>

#include "platform/text.h"
#include "updater/formats/fleet_place.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/reserved_names.h"

namespace engine {

namespace {

std::u16string Percent(std::uint32_t share) { return platform::Widen(formats::PercentText(share)) + u" %"; }

// The place as a person reads it: the share of the fleet before it.
std::u16string PlaceText(std::uint64_t place) {
  // Scales the upper 32 bits of the place to the range from 0 to just below kWholeFleet;
  // multiplication binds before the second shift. A place of 2^63 has the upper half 2^31, which
  // gives half of kWholeFleet. The fraction is cut off, so the text may show slightly less than
  // the real place.
  const std::uint64_t hundredths = (place >> 32) * formats::kWholeFleet >> 32;
  return platform::Widen(formats::PercentText(static_cast<std::uint32_t>(hundredths))) + u" %";
}

}  // namespace

std::u16string FleetPlacePath(const std::u16string& appDir) {
  return appDir + std::u16string(formats::kCacheFolderName) + u"\\" + std::u16string(formats::kFleetPlaceName);
}

std::optional<std::uint64_t> PlaceInFleet(const platform::Device& device, const std::u16string& appDir,
                                          std::uint64_t round, const std::function<void(const std::u16string&)>& note) {
  const std::u16string path = FleetPlacePath(appDir);
  const platform::Result<platform::EntryKind> kind = device.KindOfEntry(path);
  const bool missing = kind.ok() && *kind == platform::EntryKind::Missing;
  if (kind.ok() && *kind == platform::EntryKind::File) {
    const platform::Result<std::string> bytes = device.ReadFile(path, formats::kMaxFleetPlaceRecordBytes);
    const platform::Result<formats::FleetPlace> kept =
        bytes.ok() ? formats::ParseFleetPlace(*bytes) : platform::Result<formats::FleetPlace>(bytes.error());
    // A record kept for round 3 answers for rounds 2 and 3, while round 4 falls through to a new
    // draw. That case gets no note, since an outdated record is not a damaged one.
    if (kept.ok() && kept->round >= round) return kept->place;
    if (!kept.ok()) note(path + u": " + platform::Widen(kept.error().message()) + u"; drawn again");
  } else if (!missing) {
    note(path + u": not a file of the client's; removed and drawn again");
  }
  // Whatever is there goes as itself, never followed: a damaged record, a link, a folder.
  if (!missing) (void)device.RemoveEntry(path);

  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    note(u"no random place in the fleet can be drawn (libsodium does not start)");
    return std::nullopt;
  }
  formats::FleetPlace drawn;
  randombytes_buf(&drawn.place, sizeof drawn.place);
  drawn.round = round;
  platform::Status kept = device.CreateFolders(appDir + std::u16string(formats::kCacheFolderName));
  if (kept.ok()) kept = device.WriteFileAtomically(path, formats::FormatFleetPlace(drawn));
  // The drawn number is given up here, not used for this one check: the next check would draw
  // another, and repeated draws would sooner or later fall within a small share.
  if (!kept.ok()) {
    note(u"the place in the fleet cannot be kept (" + platform::Widen(kept.error().Describe()) +
         u"): this device takes a phased release once it is offered to the whole fleet");
    return std::nullopt;
  }
  return drawn.place;
}

PhasingVerdict Phasing::Judge(const platform::Device& device, const std::u16string& appDir, std::int64_t now,
                              bool personAsks) const {
  if (lines_.Empty()) return {};
  // Tested before `personAsks` is looked at, so a halt also holds for a person who started the
  // check.
  if (!lines_.halts.empty()) return {false, u"the release is halted: it is offered to no device now"};
  const platform::Result<formats::Rollout> rollout = formats::ReadRollout(lines_);
  if (!rollout.ok()) {
    const std::u16string unread = u"the rollout cannot be read (" + platform::Widen(rollout.error().message()) + u")";
    if (personAsks) return {true, unread + u"; taken at once, as the person asked"};
    return {false, unread + u": the release waits for a check that a person starts"};
  }
  const std::uint32_t share = formats::ShareAt(*rollout, now);
  const std::u16string offered = u"the release is offered to " + Percent(share) + u" of the fleet";
  if (share >= formats::kWholeFleet) return {true, offered};
  if (personAsks) return {true, offered + u"; taken at once, as the person asked"};
  // A share of zero includes no place, so the answer is known without drawing or writing one.
  if (share == 0) return {false, offered + u" now"};
  // Collects the notes of PlaceInFleet, each led by a semicolon, so that they join the verdict's
  // single log line.
  std::u16string problems;
  const std::optional<std::uint64_t> place = PlaceInFleet(device, appDir, rollout->drawRound,
                                                          [&](const std::u16string& line) { problems += u"; " + line; });
  if (!place) return {false, offered + problems};
  const bool in = formats::InShare(*place, share);
  return {in, offered + problems + u"; this device's place is at " + PlaceText(*place) + (in ? u": taken" : u": not yet")};
}

}  // namespace engine
