/*
 * Reads the last manifest into one record per file and decides whether a new version may follow
 * it. Entries supply the versions and digest lines the sizes and hashes, joined in one map by file
 * name. The highest version found on the way is what the publisher later passes to
 * CheckVersionOrder.
 */
#include "tools/previous_publication.h"

#include "platform/text.h"
#include "updater/formats/manifest.h"
#include "updater/formats/version_order.h"
#include "updater/formats/publication_stamp.h"

namespace tools {

std::string ServerFileName(std::string_view releaseName) {
  return platform::Narrow(platform::AsciiLowered(platform::Widen(releaseName)));
}

// The manifest's bytes do not set isSigned; the publisher sets it afterwards from the signature
// file.
PreviousPublication ReadPreviousPublication(std::string_view manifest, std::string source) {
  PreviousPublication previous;
  previous.source = std::move(source);
  previous.serial = formats::ManifestSerial(manifest);
  const formats::ManifestContent content = formats::ParseManifestText(manifest);
  auto entry = [&](const CFileRecord& record) {
    const std::string version = platform::Narrow(record.m_strVersion);
    previous.files[platform::Narrow(record.m_strName)].version = version;
    // The first entry's version is taken without a comparison, as there is nothing yet to compare
    // with.
    if (previous.highestVersion.empty() || formats::CompareVersions(record.m_strVersion, platform::Widen(previous.highestVersion)) > 0)
      previous.highestVersion = version;
  };
  for (const CFileRecord& r : content.bin) entry(r);
  for (const CDepFileRecord& r : content.cfg) entry(r.m_file);
  for (const CDepFileRecord& r : content.usr) entry(r.m_file);
  for (const CCvrFileRecord& r : content.cvr) entry(r.m_file);
  for (const formats::FileDigest& digest : content.digests) {
    // A digest for a file without an entry creates a record with an empty version. An entry
    // without a digest keeps an empty sha256, which makes the publisher compare bytes instead.
    PublishedFile& file = previous.files[platform::Narrow(digest.serverFile)];
    file.size = digest.size;
    file.sha256 = digest.sha256;
  }
  previous.patches = content.patches;
  return previous;
}

platform::Status CheckVersionOrder(const std::string& version, const std::string& published, bool changesFiles) {
  if (published.empty()) return platform::Status::Ok();
  // Only the new version is lowered, because the published one is expected in lower case already:
  // 1.0B against 1.0b counts as equal.
  const int order = formats::CompareVersions(platform::AsciiLowered(platform::Widen(version)), platform::Widen(published));
  // An equal version passes only when no file changed; an earlier one is refused even then.
  // Published 1.9 accepts 1.91 but not 1.10.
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

}  // namespace tools
