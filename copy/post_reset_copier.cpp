#include "copy/post_reset_copier.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/replacement_batch.h"
#include "platform/text.h"
#include "updater/formats/activity_log.h"

namespace {

void Report(const platform::Device& device, CopyRun& run, std::u16string problem) {
  WriteLog(device, problem);
  run.problems.push_back(std::move(problem));
}

std::u16string Describe(const StagedFile& record) { return record.name + u" to " + record.folder; }

}  // namespace

CopyRun ApplyPostResetCopy(const platform::Device& device) {
  CopyRun run;
  device.RemoveStaleTemporaries(kTempFolder);
  platform::Result<std::string> list = device.ReadFile(kPostResetCopyListPath);
  if (!list.ok() && list.status().kind() != platform::ErrorKind::NotFound) {
    // There but refused (a FIFO, larger than any list): everything stays as it is.
    Report(device, run, u"post reset copy list refused: " + platform::Widen(list.status().message()));
    return run;
  }
  if (!list.ok() || list->empty()) return run;
  run.listFound = true;

  // A staged file goes to the last record that names it (names compared as the device
  // compares them); the records before get copies. Once one of them has failed, the
  // file stays staged for it and the last record gets a copy too.
  const std::vector<StagedFile> records = ParsePostResetCopyList(*list);
  std::unordered_map<std::u16string, size_t> lastRecordOf;
  for (size_t i = 0; i < records.size(); ++i) lastRecordOf[platform::AsciiLowered(records[i].name)] = i;
  std::unordered_set<std::u16string> keptStaged;

  // Every staged file is made ready (synced, or copied beside its target) before the
  // first target is replaced; then each is renamed into place in the list's order and
  // every folder synced once.
  const std::u16string temp(kTempFolderSlash);
  platform::ReplacementBatch batch(device);
  std::vector<std::optional<size_t>> ready(records.size());
  std::vector<platform::Status> outcome(records.size(), platform::Status::Ok());
  std::vector<bool> dropped(records.size(), false);
  auto target = [&](const StagedFile& record) { return record.folder + u"\\" + record.name; };
  for (size_t i = 0; i < records.size(); ++i) {
    const StagedFile& record = records[i];
    const std::u16string source = temp + record.name;
    if (!device.Exists(source) || device.IsFolder(source)) {
      dropped[i] = true;
      continue;
    }
    const std::u16string key = platform::AsciiLowered(record.name);
    const bool move = lastRecordOf.at(key) == i && !keptStaged.contains(key);
    outcome[i] = device.CreateFolders(record.folder);
    if (outcome[i].ok()) {
      platform::Result<size_t> added = batch.Add(source, target(record), move);
      if (added.ok())
        ready[i] = *added;
      else
        outcome[i] = added.status();
    }
    if (!outcome[i].ok()) keptStaged.insert(key);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!ready[i]) continue;
    const StagedFile& record = records[i];
    const std::u16string key = platform::AsciiLowered(record.name);
    if (batch.Moves(*ready[i]) && keptStaged.contains(key)) {
      // A record before failed and still needs the staged file: this one takes a copy.
      batch.Discard(*ready[i]);
      outcome[i] = device.CopyFileReplacing(temp + record.name, target(record));
    } else {
      outcome[i] = batch.Commit(*ready[i]);
    }
    if (!outcome[i].ok()) keptStaged.insert(key);
  }
  batch.SyncFolders();

  for (size_t i = 0; i < records.size(); ++i) {
    const StagedFile& record = records[i];
    if (dropped[i]) {
      Report(device, run, u"post reset copy dropped: " + Describe(record) + u": no staged file " + temp + record.name);
      run.dropped.push_back(record);
    } else if (outcome[i].ok()) {
      run.copied.push_back(record);
    } else {
      Report(device, run,
             u"post reset copy failed: " + Describe(record) + u": " + platform::Widen(outcome[i].message()) +
                 u"; kept for the next boot");
      run.failed.push_back(record);
    }
  }

  // What stays for the next boot: the records that failed, with their staged files.
  // When the list cannot be rewritten, the old one stays whole, and so do its files;
  // at the next boot the records whose files were moved already are dropped.
  if (run.failed.empty()) {
    DeleteTempFilesExcept(device, nullptr);
    return run;
  }
  const platform::Status rewritten =
      device.WriteFileAtomically(kPostResetCopyListPath, FormatPostResetCopyList(run.failed));
  if (rewritten.ok()) {
    DeleteTempFilesExcept(device, &run.failed);
  } else {
    Report(device, run, u"post reset copy list not rewritten, kept whole for the next boot: " + platform::Widen(rewritten.message()));
    DeleteTempFilesExcept(device, &records);
  }
  return run;
}
