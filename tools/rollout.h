// The publisher's side of phased releases: the share a publication is offered to, from
// its options (a fixed percentage or a schedule), and halting and resuming a rollout.
// A halt or a resume publishes the served release again (the newest kept publication,
// which must be what the folder serves) under a new serial and the same version, with
// its rollout halted or going on where it was: a schedule's steps move on by as long as
// the halt lasted.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/error.h"
#include "tools/publish.h"
#include "updater/formats/rollout.h"

namespace tools {

// From `--rollout PERCENT` or `--rollout-schedule STEPS` with `--rollout-start TIME` (the
// publication's time when empty): STEPS is PERCENT@OFFSET,... where OFFSET is 0 or a whole
// number of minutes, hours or days ("30m", "12h", "2d") after the start, in growing order
// and with shares that do not shrink. A Usage error says what is wrong.
platform::Result<formats::Rollout> RolloutFromOptions(const std::string& percent, const std::string& schedule,
                                                      const std::string& start, std::time_t now);

// The round of the draw of a publication that follows one with these rollout lines: the
// same, or the next where the maker asks for a new draw.
std::uint64_t DrawRoundAfter(const formats::RolloutLines& previous, bool newDraw);

enum class RolloutChange { Halt, Resume };

// The options that publish the served release of `given.product` again with its rollout
// halted or resumed at `now`: the kept release and layout, its version, the rollout.
// Refused where there is nothing to halt or resume, or the folder serves no kept
// publication.
platform::Result<PublishOptions> RolloutChangeOptions(const PublishOptions& given, RolloutChange change,
                                                      std::time_t now);

}  // namespace tools
