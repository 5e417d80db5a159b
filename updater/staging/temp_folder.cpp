/*
 * Sweeps the temporary folder against a set of lower-cased names to keep. EmptyTempFolder decides
 * from the list on disk whether there is anything to keep, and DeleteTempFilesExcept builds the
 * set and deletes the rest. A deletion that fails is passed over.
 */
#include "updater/staging/temp_folder.h"

#include <unordered_set>

#include "platform/device_path.h"
#include "platform/text.h"

namespace staging {

void EmptyTempFolder(const platform::Device& device) {
  // A staged installation that still waits for the boot is spared.
  if (platform::Result<std::string> list = device.ReadFile(formats::kPostResetCopyListPath); list.ok() && !list->empty()) {
    const std::vector<formats::StagedFile> pending = formats::ParsePostResetCopyList(*list);
    DeleteTempFilesExcept(device, &pending);
    return;
  }
  // With null the list file goes too; a pointer to an empty vector would still keep it.
  DeleteTempFilesExcept(device, nullptr);
}

void DeleteTempFilesExcept(const platform::Device& device, const std::vector<formats::StagedFile>* pending) {
  std::unordered_set<std::u16string> keep;
  if (pending) {
    keep.insert(platform::AsciiLowered(platform::DevicePathLeaf(formats::kPostResetCopyListPath)));
    // Lowered here and at the lookup, so a record "A.DLL" keeps "a.dll".
    for (const formats::StagedFile& record : *pending) keep.insert(platform::AsciiLowered(record.name));
  }
  const std::u16string folder(formats::kTempFolderSlash);
  platform::Result<std::vector<platform::FolderEntry>> entries = device.ListFolder(folder + u"*.*");
  if (!entries.ok()) return;
  for (const platform::FolderEntry& entry : *entries)
    if (!entry.isFolder && !keep.contains(platform::AsciiLowered(entry.name))) (void)device.DeleteFile(folder + entry.name);
}

}  // namespace staging
