#include "updater/engine/updater_doc.h"
#include "updater/formats/post_reset_copy_list.h"

void EmptyTempFolder(const platform::Device& device) {
  // A staged installation that still waits for the boot is spared.
  if (platform::Result<std::string> list = device.ReadFile(kPostResetCopyListPath); list.ok() && !list->empty()) {
    const std::vector<StagedFile> pending = ParsePostResetCopyList(*list);
    DeleteTempFilesExcept(device, &pending);
    return;
  }
  DeleteTempFilesExcept(device, nullptr);
}
