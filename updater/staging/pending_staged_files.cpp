/*
 * Keeps track of the files that wait in the temporary folder for the boot. Read builds a map from
 * file name to target folders out of the post-reset copy list, and Keeps and Allows answer from
 * that snapshot without going back to the disk. RecordStagedFiles merges a new staging into the
 * same list and into the digest record, so an object read before it does not show what it added.
 */
#include "updater/staging/pending_staged_files.h"

#include <unordered_set>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/formats/reserved_names.h"

namespace staging {

namespace {

// Read and Allows both pass folders through here, so that they compare in one form.
std::u16string FolderKey(std::u16string_view folder) {
  return platform::AsciiLowered(platform::CanonicalDevicePath(folder));
}

}  // namespace

PendingStagedFiles PendingStagedFiles::Read(const platform::Device& device) {
  PendingStagedFiles pending;
  platform::Result<std::string> list = device.ReadFile(formats::kPostResetCopyListPath);
  // A list that cannot be read, missing or otherwise, gives an empty object, for which Keeps is
  // false and Allows is true.
  if (!list.ok()) return pending;
  for (const formats::StagedFile& record : formats::ParsePostResetCopyList(*list))
    pending.folders_[platform::AsciiLowered(record.name)].push_back(FolderKey(record.folder));
  return pending;
}

bool PendingStagedFiles::Keeps(std::u16string_view name) const {
  return folders_.contains(platform::AsciiLowered(name));
}

bool PendingStagedFiles::Allows(std::u16string_view name, std::u16string_view folder, bool staging) const {
  const auto found = folders_.find(platform::AsciiLowered(name));
  if (found == folders_.end()) return true;
  if (!staging) return false;
  const std::u16string key = FolderKey(folder);
  // Every waiting target has to be this folder. If x.dll waits for both \A and \B, staging it
  // again for \A is refused, since the one staged file would reach \B too.
  for (const std::u16string& pendingFolder : found->second)
    if (pendingFolder != key) return false;
  return true;
}

platform::Status RecordStagedFiles(const platform::Device& device, std::u16string_view clientFolder,
                                   const std::vector<formats::StagedFile>& staged, const std::vector<formats::StagedDigest>& digests) {
  std::u16string digestsPath(clientFolder);
  if (!digestsPath.empty() && digestsPath.back() != u'\\') digestsPath += u'\\';
  digestsPath += formats::kStagedDigestsName;
  std::vector<formats::StagedFile> list;
  std::vector<formats::StagedDigest> recorded;
  if (platform::Result<std::string> old = device.ReadFile(formats::kPostResetCopyListPath); old.ok()) {
    // Matched by name alone, whatever the folder, because the temporary folder holds a single file
    // of each name and the new one has taken its place.
    std::unordered_set<std::u16string> restaged;
    for (const formats::StagedFile& record : staged) restaged.insert(platform::AsciiLowered(record.name));
    platform::Result<std::string> oldDigests = device.ReadFile(digestsPath);
    const formats::StagedDigestIndex kept(oldDigests.ok() ? formats::ParseStagedDigests(*oldDigests) : std::vector<formats::StagedDigest>());
    for (formats::StagedFile& record : formats::ParsePostResetCopyList(*old)) {
      if (restaged.contains(platform::AsciiLowered(record.name))) continue;
      // The lookup reads the record's name and folder, so it has to come before the move below. A
      // waiting record without a digest stays in the list all the same.
      if (const formats::StagedDigest* digest = kept.Find(record.name, record.folder)) recorded.push_back(*digest);
      list.push_back(std::move(record));
    }
  }
  list.insert(list.end(), staged.begin(), staged.end());
  recorded.insert(recorded.end(), digests.begin(), digests.end());
  // On disk before the list that names them: copy.exe never finds a staged record
  // without what its file has to hold.
  if (platform::Status written = device.WriteFileAtomically(digestsPath, formats::FormatStagedDigests(recorded)); !written.ok())
    return written;
  return device.WriteFileAtomically(formats::kPostResetCopyListPath, formats::FormatPostResetCopyList(list));
}

}  // namespace staging
