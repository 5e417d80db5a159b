#include "tools/rollout.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/text.h"
#include "tools/file_copies.h"
#include "tools/previous_publication.h"
#include "tools/release_layout.h"
#include "updater/formats/publication_stamp.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

using platform::Error;
using platform::ErrorKind;

Error Usage(std::string message) { return Error(ErrorKind::Usage, std::move(message)); }

// "0", "30m", "12h", "2d": seconds after the start.
std::optional<std::int64_t> Offset(std::string_view text) {
  if (text == "0") return 0;
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 0 || count > 100 * 365) return std::nullopt;
  return count * unit;
}

// The newest kept publication of a product: its folder and version.
struct KeptRelease {
  fs::path folder;
  std::string version;
  std::uint64_t serial = 0;
};

std::optional<KeptRelease> NewestKept(const fs::path& keptFolder) {
  std::optional<KeptRelease> newest;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(keptFolder, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t serial = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), serial);
    if (error != std::errc() || end != name.data() + name.size() || !entry.is_directory(ec)) continue;
    // A folder without its version file was not kept whole.
    const platform::Result<std::string> version = ReadNamedFile(entry.path() / "version", 64);
    if (!version.ok() || (newest && newest->serial > serial)) continue;
    newest = KeptRelease{entry.path(), *version, serial};
  }
  return newest;
}

}  // namespace

platform::Result<formats::Rollout> RolloutFromOptions(const std::string& percent, const std::string& schedule,
                                                      const std::string& start, std::time_t now) {
  formats::Rollout rollout;
  if (!percent.empty() && !schedule.empty()) return Usage("--rollout and --rollout-schedule exclude each other");
  if (!start.empty() && schedule.empty()) return Usage("--rollout-start is the start of a --rollout-schedule");
  if (!percent.empty()) {
    const std::optional<std::uint32_t> share = formats::ParsePercent(percent);
    if (!share) return Usage("--rollout takes a percentage of the fleet from 0 to 100 (at most two decimals), not \"" +
                             percent + "\"");
    rollout.steps.push_back({std::nullopt, *share});
    return rollout;
  }
  if (schedule.empty()) return rollout;
  std::int64_t from = static_cast<std::int64_t>(now);
  if (!start.empty()) {
    const std::optional<std::int64_t> time = formats::ParseUtcTime(start);
    if (!time) return Usage("--rollout-start takes a UTC time YYYY-MM-DDThh:mm:ssZ, not \"" + start + "\"");
    from = *time;
  }
  const std::string shape = "PERCENT@OFFSET,... (for example 1@0,10@1d,100@3d; an offset is 0 or minutes, hours or "
                            "days after the start: 30m, 12h, 2d)";
  size_t at = 0;
  while (at <= schedule.size()) {
    const size_t comma = std::min(schedule.find(',', at), schedule.size());
    const std::string step = schedule.substr(at, comma - at);
    at = comma + 1;
    const size_t sign = step.find('@');
    const std::optional<std::uint32_t> share =
        sign == std::string::npos ? std::nullopt : formats::ParsePercent(std::string_view(step).substr(0, sign));
    const std::optional<std::int64_t> offset =
        sign == std::string::npos ? std::nullopt : Offset(std::string_view(step).substr(sign + 1));
    if (!share || !offset) return Usage("--rollout-schedule: the step \"" + step + "\" is not " + shape);
    if (!rollout.steps.empty() && *rollout.steps.back().from >= from + *offset)
      return Usage("--rollout-schedule: the step \"" + step + "\" does not come after the one before it");
    if (!rollout.steps.empty() && rollout.steps.back().share > *share)
      return Usage("--rollout-schedule: the step \"" + step + "\" offers the release to fewer devices than the one "
                   "before it, which took it already (halt a rollout with: updater-publish halt)");
    rollout.steps.push_back({from + *offset, *share});
  }
  if (const platform::Result<std::string> lines = formats::FormatRolloutLines(rollout); !lines.ok())
    return Usage("--rollout-schedule: " + lines.error().message());
  return rollout;
}

std::uint64_t DrawRoundAfter(const formats::RolloutLines& previous, bool newDraw) {
  const platform::Result<formats::Rollout> read = formats::ReadRollout(previous);
  std::uint64_t round = 0;
  if (read.ok()) {
    round = read->drawRound;
  } else {
    for (const std::u16string& line : previous.draws)
      round = std::max(round, formats::ParseSerial(platform::Narrow(line)).value_or(0));
  }
  return newDraw ? round + 1 : round;
}

platform::Result<PublishOptions> RolloutChangeOptions(const PublishOptions& given, RolloutChange change,
                                                      std::time_t now) {
  const std::string command = change == RolloutChange::Halt ? "halt" : "resume";
  if (given.serverRoot.empty() || given.product.empty())
    return Usage(command + " needs --server-root and --product (see --help)");
  if (!given.release.empty() || !given.layout.empty() || !given.version.empty() || !given.previous.empty() ||
      !given.image.empty() || given.rollout.Phased())
    return Usage(command + " publishes the served release again as it is: it takes --server-root, --product, "
                 "--secret-key, --old-key, --expires and --dry-run only");
  if (platform::Status name = CheckPlainName(given.product, "the product"); !name.ok()) return name.error();
  const fs::path manifestPath = given.serverRoot / "auto_update" / given.product / "update.info";
  const platform::Result<std::string> served = ReadNamedFile(manifestPath, platform::kDefaultReadCap);
  if (!served.ok()) return Error(served.kind(), "cannot read the published manifest " + served.error().message());
  const PreviousPublication publication = ReadPreviousPublication(*served, manifestPath.string());
  const platform::Result<formats::Rollout> read = formats::ReadRollout(publication.rollout);
  if (!read.ok())
    return Error(read.kind(), manifestPath.string() + ": its rollout cannot be read: " + read.error().message());
  formats::Rollout rollout = *read;
  const std::int64_t at = static_cast<std::int64_t>(now);
  if (change == RolloutChange::Halt) {
    if (rollout.haltedAt)
      return Usage("the rollout of " + given.product + " is halted already (since " +
                   formats::UtcTimestamp(static_cast<std::time_t>(*rollout.haltedAt)) + "): resume it with "
                   "updater-publish resume, or withdraw it with updater-publish rollback");
    rollout.haltedAt = at;
  } else {
    if (!rollout.haltedAt) return Usage("the rollout of " + given.product + " is not halted: there is nothing to resume");
    // Where it was: the schedule's steps to come move on by as long as the halt lasted.
    const std::int64_t lasted = std::max<std::int64_t>(0, at - *rollout.haltedAt);
    for (formats::RolloutStep& step : rollout.steps)
      if (step.from) *step.from += lasted;
    rollout.haltedAt.reset();
  }
  if (const platform::Result<std::string> lines = formats::FormatRolloutLines(rollout); !lines.ok())
    return Error(ErrorKind::Invalid, manifestPath.string() + ": its rollout cannot be " + command + "d: " +
                                         lines.error().message());

  const fs::path keptFolder = KeptPublicationsFolder(given.serverRoot, given.product);
  const std::optional<KeptRelease> kept = NewestKept(keptFolder);
  if (!kept)
    return Usage("no publication of " + given.product + " is kept in " + keptFolder.string() + ": " + command +
                 " publishes the served release again from the one kept when it was published");
  const platform::Result<std::string> keptManifest = ReadNamedFile(kept->folder / "update.info", platform::kDefaultReadCap);
  if (!keptManifest.ok()) return Error(keptManifest.kind(), "cannot read the kept " + keptManifest.error().message());
  // The kept files must be those the folder serves: the same names, sizes and digests.
  const PreviousPublication keptPublication = ReadPreviousPublication(*keptManifest, (kept->folder / "update.info").string());
  auto sameFiles = [](const PreviousPublication& a, const PreviousPublication& b) {
    if (a.files.size() != b.files.size()) return false;
    for (const auto& [name, file] : a.files) {
      const auto other = b.files.find(name);
      if (other == b.files.end() || other->second.sha256 != file.sha256 || other->second.size != file.size ||
          other->second.version != file.version)
        return false;
    }
    return true;
  };
  if (!sameFiles(publication, keptPublication))
    return Usage(manifestPath.string() + " does not serve the newest kept publication of " + given.product + " (" +
                 kept->version + ", in " + kept->folder.string() + "): " + command +
                 " publishes only the release that the folder serves and keeps");
  PublishOptions options = given;
  options.release = kept->folder / "files";
  options.layout = kept->folder / "layout";
  options.version = kept->version;
  options.rollout = rollout;
  options.rolloutChangeOnly = true;
  return options;
}

}  // namespace tools
