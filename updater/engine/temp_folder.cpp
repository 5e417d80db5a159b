#include <unordered_set>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/post_reset_copy_list.h"

void EmptyTempFolder(const platform::Device& device) {
  // Names of a pending staged installation, compared as the device compares names.
  std::unordered_set<std::u16string> pending;
  if (platform::Result<std::string> list = device.ReadFile(kPostResetCopyListPath); list.ok() && !list->empty()) {
    pending.insert(platform::AsciiLowered(platform::DevicePathLeaf(kPostResetCopyListPath)));
    for (const StagedFile& record : ParsePostResetCopyList(*list))
      pending.insert(platform::AsciiLowered(record.name));
  }
  const std::u16string folder(kTempFolder);
  platform::Result<std::vector<platform::FolderEntry>> entries = device.ListFolder(folder + u"\\*.*");
  if (!entries.ok()) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.isFolder || pending.contains(platform::AsciiLowered(entry.name))) continue;
    (void)device.DeleteFile(folder + u"\\" + entry.name);
  }
}
