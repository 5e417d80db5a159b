#include "copy/post_reset_copier.h"

#include <unordered_set>

#include "platform/device_path.h"
#include "platform/text.h"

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
  std::unordered_set<std::u16string> keep;
  const std::vector<StagedFile>* kept = &run.failed;
  std::vector<StagedFile> all;
  if (!run.failed.empty()) {
    if (!device.WriteFileAtomically(kPostResetCopyListPath, FormatPostResetCopyList(run.failed)).ok()) {
      all = ParsePostResetCopyList(*list);
      kept = &all;
    }
    keep.insert(platform::AsciiLowered(platform::DevicePathLeaf(kPostResetCopyListPath)));
    for (const StagedFile& record : *kept) keep.insert(platform::AsciiLowered(record.name));
  }

  platform::Result<std::vector<platform::FolderEntry>> entries = device.ListFolder(temp + u"*.*");
  if (!entries.ok()) return run;
  for (const platform::FolderEntry& entry : *entries)
    if (!entry.isFolder && !keep.contains(platform::AsciiLowered(entry.name)))
      (void)device.DeleteFile(temp + entry.name);
  return run;
}
