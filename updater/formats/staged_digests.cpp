/*
 * Turns the records of staged files into text and back, and looks them up by file and target.
 * Parsing splits the bytes into lines, takes them in groups of four and passes over what does not
 * fit. The index files the records under a key that its constructor and Find build in the same
 * way, so both sides of a lookup agree on the spelling.
 */
#include "updater/formats/staged_digests.h"

#include <charconv>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/formats/record_fields.h"
#include "updater/formats/text_lines.h"

namespace formats {

namespace {

// "SIZE SHA256" or "SIZE -".
std::optional<std::pair<std::int64_t, std::string>> ParseSizeAndDigest(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::int64_t size = -1;
  const std::string_view number = line.substr(0, space);
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), size);
  // from_chars stops at the first character that is no digit, so end has to be the end of the
  // number: "12x" reads as 12 and is still refused. A value too large for 64 bits comes back as an
  // error, and "-5" fails the last test.
  if (error != std::errc() || end != number.data() + number.size() || size < 0) return std::nullopt;
  const std::string_view digest = line.substr(space + 1);
  if (digest == "-") return std::make_pair(size, std::string());
  if (!IsSha256Hex(digest)) return std::nullopt;
  return std::make_pair(size, std::string(digest));
}

}  // namespace

std::vector<StagedDigest> ParseStagedDigests(std::string_view bytes) {
  std::vector<std::string_view> lines;
  ForEachLfLine(bytes, [&](std::string_view line) { lines.push_back(line); });
  std::vector<StagedDigest> records;
  size_t i = 0;
  // An empty version file still counts as the fourth line, because its LF is there. Fewer than
  // four lines at the end make no record.
  while (i + 4 <= lines.size()) {
    const auto sized = ParseSizeAndDigest(lines[i]);
    if (!sized) {
      ++i;  // out of step: the next line that reads as a record's first starts one
      continue;
    }
    // Without a name or a folder the record is dropped, but its four lines are still consumed,
    // which keeps the next record in step.
    if (!lines[i + 1].empty() && !lines[i + 2].empty())
      records.push_back({platform::Widen(lines[i + 1]), platform::Widen(lines[i + 2]), sized->first, sized->second,
                         platform::Widen(lines[i + 3])});
    i += 4;
  }
  return records;
}

std::string FormatStagedDigests(const std::vector<StagedDigest>& records) {
  std::string out;
  for (const StagedDigest& record : records)
    out += std::to_string(record.size) + " " + (record.sha256.empty() ? "-" : record.sha256) + "\n" +
           platform::Narrow(record.name) + "\n" + platform::Narrow(record.folder) + "\n" +
           platform::Narrow(record.versionFile) + "\n";
  return out;
}

StagedDigestIndex::StagedDigestIndex(std::vector<StagedDigest> records) {
  for (StagedDigest& record : records) {
    // The key is built before the record is moved from; of two records with the same key the later
    // one wins.
    std::u16string key = Key(record.name, record.folder);
    byKey_.insert_or_assign(std::move(key), std::move(record));
  }
}

const StagedDigest* StagedDigestIndex::Find(std::u16string_view name, std::u16string_view folder) const {
  const auto found = byKey_.find(Key(name, folder));
  return found == byKey_.end() ? nullptr : &found->second;
}

std::u16string StagedDigestIndex::Key(std::u16string_view name, std::u16string_view folder) {
  // The LF keeps the two parts apart: a name or folder read from a line holds none, so two
  // different pairs cannot run together into one key.
  return platform::AsciiLowered(name) + u'\n' + platform::AsciiLowered(platform::CanonicalDevicePath(folder));
}

}  // namespace formats
