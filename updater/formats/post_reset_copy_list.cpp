#include "updater/formats/post_reset_copy_list.h"

#include <unordered_set>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/text_lines.h"

static_assert(kPostResetCopyListPath.ends_with(kPostResetCopyListName));

std::vector<StagedFile> ParsePostResetCopyList(std::string_view bytes) {
  std::vector<StagedFile> records;
  std::u16string name;
  bool haveName = false;
  ForEachLfLine(bytes, [&](std::string_view line) {
    if (line.empty()) return;
    if (!haveName) {
      name = platform::Widen(line);
      haveName = true;
      return;
    }
    haveName = false;
    if (name.find(u'\\') != std::u16string::npos || !IsPlainFileName(name)) return;
    records.push_back({std::move(name), platform::Widen(line)});
  });
  return records;
}

std::string FormatStagedFile(const StagedFile& record) {
  return platform::Narrow(record.name) + "\n" + platform::Narrow(record.folder) + "\n";
}

std::string FormatPostResetCopyList(const std::vector<StagedFile>& records) {
  std::string out;
  for (const StagedFile& record : records) out += FormatStagedFile(record);
  return out;
}

void DeleteTempFilesExcept(const platform::Device& device, const std::vector<StagedFile>* pending) {
  std::unordered_set<std::u16string> keep;
  if (pending) {
    keep.insert(platform::AsciiLowered(platform::DevicePathLeaf(kPostResetCopyListPath)));
    for (const StagedFile& record : *pending) keep.insert(platform::AsciiLowered(record.name));
  }
  const std::u16string folder(kTempFolderSlash);
  platform::Result<std::vector<platform::FolderEntry>> entries = device.ListFolder(folder + u"*.*");
  if (!entries.ok()) return;
  for (const platform::FolderEntry& entry : *entries)
    if (!entry.isFolder && !keep.contains(platform::AsciiLowered(entry.name))) (void)device.DeleteFile(folder + entry.name);
}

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
