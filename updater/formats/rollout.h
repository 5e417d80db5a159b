// The lines of a manifest that phase its release: to which share of the fleet it is
// offered, from when, whether the maker halted it, and which round of the devices' draw
// places them. A client of the original format ignores them and takes the release at once.
//
//   <rollout>PERCENT          offered to PERCENT of the fleet (0 to 100, at most two decimals)
//   <rollout>PERCENT TIME     a step of a schedule: PERCENT from TIME (UTC, YYYY-MM-DDThh:mm:ssZ)
//                             on; before the first step's time, to none
//   <rollout-halted>TIME      halted at TIME: offered to no device until a publication without it
//   <rollout-draw>N           the round of the draw: a device whose place was drawn in an earlier
//                             round draws a new one
//
// A manifest without any of them is offered to the whole fleet at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace formats {

// Shares are counted in hundredths of a percent: this is the whole fleet.
inline constexpr std::uint32_t kWholeFleet = 10000;

struct RolloutStep {
  std::optional<std::int64_t> from;  // seconds since the epoch, UTC; none: from the start
  std::uint32_t share = kWholeFleet;

  bool operator==(const RolloutStep&) const = default;
};

struct Rollout {
  std::vector<RolloutStep> steps;  // in the order of their times, one without a time first
  std::optional<std::int64_t> haltedAt;
  std::uint64_t drawRound = 0;

  // Whether the release is offered otherwise than to the whole fleet at once.
  bool Phased() const { return !steps.empty() || haltedAt.has_value(); }
  bool operator==(const Rollout&) const = default;
};

// The lines as the manifest wrote them, every occurrence: what they mean is read once
// the manifest is trusted.
struct RolloutLines {
  std::vector<std::u16string> steps;   // "<rollout>"
  std::vector<std::u16string> halts;   // "<rollout-halted>"
  std::vector<std::u16string> draws;   // "<rollout-draw>"

  bool Empty() const { return steps.empty() && halts.empty() && draws.empty(); }
};

// For the manifest's reader: true when `tag` (lower case) is one of these lines, whose
// text after the ">" is `rest`, taken into `lines`.
bool TakeRolloutLine(std::u16string_view tag, std::u16string_view rest, RolloutLines& lines);

// ErrorKind::Malformed naming the line, for a line that cannot be read, a time given
// twice, a second halt or draw line.
platform::Result<Rollout> ReadRollout(const RolloutLines& lines);

// The lines, CR LF after each, for a manifest; ErrorKind::Invalid for a rollout that
// ReadRollout would not read back.
platform::Result<std::string> FormatRolloutLines(const Rollout& rollout);

// The share offered at `now`: the step whose time came last, none before the first; the
// whole fleet without steps. A halt is not counted here.
std::uint32_t ShareAt(const Rollout& rollout, std::int64_t now);

// "12.5" (or "12.50", "100", "0") as hundredths of a percent; none for anything else.
std::optional<std::uint32_t> ParsePercent(std::string_view text);
// The share as a person writes it: "12.5", "100".
std::string PercentText(std::uint32_t share);

}  // namespace formats
