/*
 * Turns the text of an earlier manifest into the facts a new publication is measured against, and
 * checks a proposed version against the highest one published. Entry lines give each file its
 * version and digest lines add size and SHA-256 to the same record, joined by server file name.
 * The two version checks touch no files and report through a Status. In a publication the order
 * check runs first, and the form check only once that passed, since its message takes for granted
 * that the new version comes later.
 */
#include "tools/previous_publication.h"

#include "platform/text.h"
#include "updater/formats/manifest.h"
#include "updater/formats/version_order.h"
#include "updater/formats/publication_stamp.h"

namespace tools {

// Folds ASCII letters only, so Setup.EXE becomes setup.exe. The publisher keys its file maps by
// this result, so names that differ only in case meet in one entry.
std::string ServerFileName(std::string_view releaseName) {
  return platform::Narrow(platform::AsciiLowered(platform::Widen(releaseName)));
}

// The text cannot tell whether a signature came with it, so isSigned stays false here and the
// caller sets it.
PreviousPublication ReadPreviousPublication(std::string_view manifest, std::string source) {
  PreviousPublication previous;
  previous.source = std::move(source);
  previous.serial = formats::ManifestSerial(manifest);
  const formats::ManifestContent content = formats::ParseManifestText(manifest);
  auto entry = [&](const CFileRecord& record) {
    const std::string version = platform::Narrow(record.m_strVersion);
    previous.files[platform::Narrow(record.m_strName)].version = version;
    // Each entry counts here, even where a repeated name overwrites its version in the map; on a
    // tie the earlier one stays.
    if (previous.highestVersion.empty() || formats::CompareVersions(record.m_strVersion, platform::Widen(previous.highestVersion)) > 0)
      previous.highestVersion = version;
  };
  for (const CFileRecord& r : content.bin) entry(r);
  for (const CDepFileRecord& r : content.cfg) entry(r.m_file);
  for (const CDepFileRecord& r : content.usr) entry(r.m_file);
  for (const CCvrFileRecord& r : content.cvr) entry(r.m_file);
  for (const formats::FileDigest& digest : content.digests) {
    // A digest without an entry line creates a record with an empty version, which the publisher
    // treats as new if devices download that file.
    PublishedFile& file = previous.files[platform::Narrow(digest.serverFile)];
    file.size = digest.size;
    file.sha256 = digest.sha256;
  }
  previous.patches = content.patches;
  previous.rollout = content.rollout;
  for (const std::u16string& product : content.products)
    previous.products.push_back(platform::Narrow(platform::AsciiLowered(product)));
  return previous;
}

platform::Status CheckVersionOrder(const std::string& version, const std::string& published, bool changesFiles) {
  if (published.empty()) return platform::Status::Ok();
  const int order = formats::CompareVersions(platform::AsciiLowered(platform::Widen(version)), platform::Widen(published));
  // Equal versions pass only when no file changes; a rollback passes changesFiles as true, so it
  // needs a later version.
  if (order > 0 || (order == 0 && !changesFiles)) return platform::Status::Ok();
  const std::string rule =
      "devices compare versions character by character and take only a version that comes after theirs "
      "(so 1.10 comes before 1.9, and 10.0 before 9.99)";
  if (order == 0)
    return platform::Status::Fail(platform::ErrorKind::Usage,
                                  "the version " + version + " is the one already published, and files changed: "
                                  "devices holding " + published + " would never take them; " + rule +
                                      "; give a version that comes after " + published);
  return platform::Status::Fail(platform::ErrorKind::Usage,
                                "the version " + version + " comes before the published " + published + ": " + rule +
                                    ", so no device would take this release; give a version that comes after " +
                                    published);
}

namespace {

enum class CharacterKind { Digit, Letter, Other };

CharacterKind KindOf(char c) {
  if (c >= '0' && c <= '9') return CharacterKind::Digit;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharacterKind::Letter;
  return CharacterKind::Other;
}

}  // namespace

platform::Status CheckVersionForm(const std::string& version, const std::string& published) {
  const std::string lowered = platform::Narrow(platform::AsciiLowered(platform::Widen(version)));
  size_t first = 0;
  while (first < lowered.size() && first < published.size() && lowered[first] == published[first]) ++first;
  // One version is a prefix of the other, as 1.0 and 1.0a, or nothing is published; this also
  // keeps the indexing below in range.
  if (first == lowered.size() || first == published.size()) return platform::Status::Ok();
  // From 1.09 to 1.10 the first difference is digit against digit, so the form holds.
  if (KindOf(lowered[first]) == KindOf(published[first])) return platform::Status::Ok();
  // The later versions of the published form: its characters up to the one that differs
  // (which a later one shares, but in the last place), then any digit where it has digits.
  const size_t kept = first + 1 < published.size() ? first + 1 : first;
  // With 1.a after 1.05, the difference is at index 2, three characters are kept and the form
  // reads 1.0x; after 1.5 only two are kept, giving 1.x.
  std::string form = published.substr(0, kept);
  for (size_t i = kept; i < published.size(); ++i) form += KindOf(published[i]) == CharacterKind::Digit ? 'x' : published[i];
  return platform::Status::Fail(
      platform::ErrorKind::Usage,
      "the version " + version + " would trap later releases: every later " + form + " would come before " + version +
          " (devices compare versions character by character, and its " + std::string(1, lowered[first]) +
          " comes after the " + std::string(1, published[first]) + " in that place of " + published +
          "), so no device on " + version + " would take one; keep the form of " + published +
          ", or give --new-version-form to change it on purpose");
}

}  // namespace tools
