#include "updater/staging/pending_staged_files.h"

#include "platform/device_path.h"
#include "platform/text.h"

namespace {

std::u16string FolderKey(std::u16string_view folder) {
  return platform::AsciiLowered(platform::CanonicalDevicePath(folder));
}

}  // namespace

PendingStagedFiles PendingStagedFiles::Read(const platform::Device& device) {
  PendingStagedFiles pending;
  platform::Result<std::string> list = device.ReadFile(kPostResetCopyListPath);
  if (!list.ok()) return pending;
  for (const StagedFile& record : ParsePostResetCopyList(*list))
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
  for (const std::u16string& pendingFolder : found->second)
    if (pendingFolder != key) return false;
  return true;
}
