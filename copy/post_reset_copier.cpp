#include "copy/post_reset_copier.h"

CopyRun ApplyPostResetCopy(const platform::Device& device) {
  CopyRun run;
  platform::Result<std::string> list = device.ReadFile(kPostResetCopyListPath);
  if (!list.ok() || list->empty()) return run;
  run.listFound = true;

  const std::u16string temp(kTempFolderSlash);
  for (StagedFile& record : ParsePostResetCopyList(*list)) {
    const std::u16string source = temp + record.name;
    if (!device.Exists(source) || device.IsFolder(source)) {
      run.dropped.push_back(std::move(record));
      continue;
    }
    const bool done = device.CreateFolders(record.folder).ok() &&
                      device.CopyFileReplacing(source, record.folder + u"\\" + record.name).ok();
    (done ? run.copied : run.failed).push_back(std::move(record));
  }

  // What stays for the next boot: the records that failed, with their staged files.
  // When the list cannot be rewritten, the old one stays whole, and so do its files
  // (copying them again at the next boot does no harm).
  if (run.failed.empty()) {
    DeleteTempFilesExcept(device, nullptr);
  } else if (device.WriteFileAtomically(kPostResetCopyListPath, FormatPostResetCopyList(run.failed)).ok()) {
    DeleteTempFilesExcept(device, &run.failed);
  } else {
    const std::vector<StagedFile> all = ParsePostResetCopyList(*list);
    DeleteTempFilesExcept(device, &all);
  }
  return run;
}
