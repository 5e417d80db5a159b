#include "updater/log/activity_log_writer.h"
#include "updater/staging/post_reset_copier.h"

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/device_path.h"
#include "platform/replacement_batch.h"
#include "platform/text.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/staged_digests.h"
#include "platform/settings.h"
#include "updater/staging/kept_updates.h"
#include "updater/staging/temp_folder.h"
#include "updater/verify/digest.h"

namespace staging {

namespace {

void Report(const platform::Device& device, CopyRun& run, std::u16string problem) {
  activity::WriteProblem(device, problem);
  run.problems.push_back(std::move(problem));
}

std::u16string Describe(const formats::StagedFile& record) { return record.name + u" to " + record.folder; }

// What the client recorded of its staged files, in the client's folder.
struct StagedRecord {
  formats::StagedDigestIndex digests{{}};
  bool verifying = false;  // the device verifies its updates: every staged file needs a record
  std::u16string path;     // empty: no client folder, nothing recorded
  bool present = false;    // the file exists
  std::u16string problem;  // why it exists but could not be read
};

StagedRecord ReadStagedRecord(const platform::Device& device, std::u16string_view clientFolder) {
  StagedRecord record;
  if (clientFolder.empty()) return record;
  const std::u16string folder = std::u16string(clientFolder) + u"\\";
  record.path = folder + std::u16string(formats::kStagedDigestsName);
  record.verifying = device.Exists(folder + std::u16string(formats::kPublicKeyName)) ||
                     device.Exists(folder + std::u16string(formats::kSerialRecordName));
  platform::Result<std::string> bytes = device.ReadFile(record.path);
  record.present = bytes.ok() || bytes.error().kind() != platform::ErrorKind::NotFound;
  if (bytes.ok())
    record.digests = formats::StagedDigestIndex(formats::ParseStagedDigests(*bytes));
  else if (record.present)
    record.problem = record.path + u" cannot be read: " + platform::Widen(bytes.error().message());
  return record;
}

// Why a file does not hold what was recorded; empty when it does.
std::u16string Mismatch(const platform::Device& device, std::u16string_view path, const formats::StagedDigest& recorded) {
  const platform::Result<std::int64_t> length = device.FileLength(path);
  if (!length.ok()) return platform::Widen(length.error().message());
  if (*length != recorded.size)
    return u"it holds " + platform::Widen(std::to_string(*length)) + u" bytes, not the " +
           platform::Widen(std::to_string(recorded.size)) + u" staged";
  if (recorded.sha256.empty()) return {};
  // Read through the device, which opens without waiting and takes only a regular
  // file: a FIFO in a staged file's place would otherwise hold the boot.
  verify::Sha256Stream digest;
  const platform::Status read = device.ReadFileInBlocks(path, [&](std::string_view block) { digest.Add(block); });
  if (!read.ok()) return platform::Widen(read.message());
  if (digest.FinishHex() != recorded.sha256) return u"its SHA-256 is not the one it was verified against";
  return {};
}

// Once the list no longer names a record, neither does the client's record of what was
// staged: a verified file of an earlier staging, put back into "\windows\temp" with a
// record of its own, would match it again.
void ForgetApplied(const platform::Device& device, const StagedRecord& staged, const std::vector<formats::StagedFile>& kept) {
  if (!staged.present) return;
  std::vector<formats::StagedDigest> still;
  for (const formats::StagedFile& record : kept)
    if (const formats::StagedDigest* digest = staged.digests.Find(record.name, record.folder)) still.push_back(*digest);
  if (still.empty()) {
    (void)device.DeleteFile(staged.path);
    return;
  }
  (void)device.WriteFileAtomically(staged.path, formats::FormatStagedDigests(still));
}

// A file that was not put in place is not installed, whatever the client recorded when
// it staged it: its line leaves the installed-versions record, so that the next check
// offers it again rather than taking the old file for the new version.
void ForgetVersions(const platform::Device& device, CopyRun& run, const StagedRecord& staged,
                    const std::vector<formats::StagedFile>& notApplied) {
  struct Names {
    std::u16string path;
    std::unordered_set<std::u16string> names;  // lower-cased, as the record keeps them
  };
  std::map<std::u16string, Names> byFile;
  for (const formats::StagedFile& record : notApplied) {
    const formats::StagedDigest* recorded = staged.digests.Find(record.name, record.folder);
    if (!recorded || recorded->versionFile.empty()) continue;
    Names& names = byFile[platform::AsciiLowered(platform::CanonicalDevicePath(recorded->versionFile))];
    names.path = recorded->versionFile;
    names.names.insert(platform::AsciiLowered(record.name));
  }
  for (const auto& [key, file] : byFile) {
    const platform::Result<std::string> bytes = device.ReadFile(file.path);
    if (!bytes.ok()) continue;  // no record claims the file
    const formats::InstalledVersions installed = formats::ParseInstalledVersions(*bytes);
    CFileList kept;
    for (const CFileRecord& line : installed.files)
      if (!file.names.contains(platform::AsciiLowered(line.m_strName))) kept.AddTail(std::make_unique<CFileRecord>(line));
    if (kept.GetCount() == installed.files.GetCount()) continue;
    const platform::Status written = device.WriteFileAtomically(
        file.path, formats::FormatInstalledVersions(installed.writerVersion.value_or(u""), nullptr, &kept));
    if (!written.ok())
      Report(device, run,
             u"post reset copy: " + file.path + u" still names files that are not in place: " +
                 platform::Widen(written.message()));
  }
}

// What the targets of the records ready to go in place hold now gets a second name in
// the client's kept state, before the first is replaced, with the installed-versions
// file the client kept when it staged them: only the files of that product (the
// client's own staged files are not kept).
void KeepReplaced(const platform::Device& device, std::u16string_view clientFolder, const StagedRecord& staged,
                  const std::vector<formats::StagedFile>& records, const std::vector<std::optional<size_t>>& ready) {
  std::unique_ptr<UpdateKeeper> keeper =
      UpdateKeeper::BeginAtBoot(device, clientFolder, platform::SettingsFromEnvironment().keptUpdates);
  if (!keeper) return;
  const std::u16string product = platform::AsciiLowered(platform::CanonicalDevicePath(keeper->versionFile()));
  for (size_t i = 0; i < records.size(); ++i) {
    const formats::StagedDigest* recorded = staged.digests.Find(records[i].name, records[i].folder);
    if (ready[i] && recorded && platform::AsciiLowered(platform::CanonicalDevicePath(recorded->versionFile)) == product)
      keeper->Keep(records[i].folder + u"\\" + records[i].name);
  }
  keeper->Seal();
}

}  // namespace

CopyRun ApplyPostResetCopy(const platform::Device& device, std::u16string_view clientFolder) {
  CopyRun run;
  device.RemoveStaleTemporaries(formats::kTempFolder);
  const StagedRecord staged = ReadStagedRecord(device, clientFolder);
  platform::Result<std::string> list = device.ReadFile(formats::kPostResetCopyListPath);
  if (!list.ok() && list.error().kind() != platform::ErrorKind::NotFound) {
    // There but refused (a FIFO, larger than any list): everything stays as it is.
    Report(device, run, u"post reset copy list refused: " + platform::Widen(list.error().message()));
    return run;
  }
  if (!list.ok() || list->empty()) {
    // What a boot killed after it emptied the temporary folder, or a client killed
    // before it wrote its list, recorded for records that are no more.
    ForgetApplied(device, staged, {});
    ForgetVersionsForBoot(device, clientFolder);
    return run;
  }
  run.listFound = true;
  if (!staged.problem.empty()) Report(device, run, u"post reset copy: " + staged.problem);

  // A staged file goes to the last record that names it (names compared as the device
  // compares them); the records before get copies. Once one of them has failed, the
  // file stays staged for it and the last record gets a copy too.
  const std::vector<formats::StagedFile> records = formats::ParsePostResetCopyList(*list);
  std::unordered_map<std::u16string, size_t> lastRecordOf;
  for (size_t i = 0; i < records.size(); ++i) lastRecordOf[platform::AsciiLowered(records[i].name)] = i;
  std::unordered_set<std::u16string> keptStaged;

  // Every staged file is made ready (synced, or copied beside its target) before the
  // first target is replaced; then each is renamed into place in the list's order and
  // every folder synced once.
  const std::u16string temp(formats::kTempFolderSlash);
  platform::ReplacementBatch batch(device);
  std::vector<std::optional<size_t>> ready(records.size());
  std::vector<platform::Status> outcome(records.size(), platform::Status::Ok());
  enum class Skipped { No, Dropped, InPlace, Refused };
  std::vector<Skipped> skipped(records.size(), Skipped::No);
  std::vector<std::u16string> refusal(records.size());
  auto target = [&](const formats::StagedFile& record) { return record.folder + u"\\" + record.name; };
  for (size_t i = 0; i < records.size(); ++i) {
    const formats::StagedFile& record = records[i];
    const std::u16string source = temp + record.name;
    const formats::StagedDigest* recorded = staged.digests.Find(record.name, record.folder);
    if (formats::IsReservedFileName(record.name)) {
      // The client stages no such file: put in place, it would take the place of a
      // record the system keeps (a product's version.info, the client's key).
      refusal[i] = u"it takes a name that the updater keeps for itself";
      skipped[i] = Skipped::Refused;
      continue;
    }
    if (!device.Exists(source) || device.IsFolder(source)) {
      // A boot killed after its moves, before it rewrote the list, left the record.
      const bool inPlace = recorded && Mismatch(device, target(record), *recorded).empty();
      skipped[i] = inPlace ? Skipped::InPlace : Skipped::Dropped;
      continue;
    }
    if (recorded)
      refusal[i] = Mismatch(device, source, *recorded);
    else if (staged.verifying)
      refusal[i] = u"the updater kept no digest for it, and this device installs only verified files";
    if (!refusal[i].empty()) {
      skipped[i] = Skipped::Refused;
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
        outcome[i] = added.error();
    }
    if (!outcome[i].ok()) keptStaged.insert(key);
  }
  KeepReplaced(device, clientFolder, staged, records, ready);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!ready[i]) continue;
    const formats::StagedFile& record = records[i];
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
  const platform::Status synced = batch.SyncFolders();

  for (size_t i = 0; i < records.size(); ++i) {
    const formats::StagedFile& record = records[i];
    if (skipped[i] == Skipped::Dropped) {
      Report(device, run, u"post reset copy dropped: " + Describe(record) + u": no staged file " + temp + record.name);
      run.dropped.push_back(record);
    } else if (skipped[i] == Skipped::InPlace) {
      run.alreadyInPlace.push_back(record);
    } else if (skipped[i] == Skipped::Refused) {
      Report(device, run,
             u"post reset copy refused: " + Describe(record) + u": the staged file " + temp + record.name +
                 u" is not the file that was staged (" + refusal[i] + u"); the installed file stays");
      run.refused.push_back(record);
    } else if (outcome[i].ok()) {
      run.copied.push_back(record);
    } else {
      Report(device, run,
             u"post reset copy failed: " + Describe(record) + u": " + platform::Widen(outcome[i].message()) +
                 u"; kept for the next boot");
      run.failed.push_back(record);
    }
  }

  if (!synced.ok()) {
    // The files are in place but perhaps not on the disk: the list, the staged files
    // that remain and the record of what was staged all stay, and the next boot finds
    // what reached its place by its digest.
    Report(device, run, u"post reset copy: the files put in place may not be on the disk, the list stays for the next boot: " +
                            platform::Widen(synced.message()));
    return run;
  }

  std::vector<formats::StagedFile> notApplied = run.refused;
  notApplied.insert(notApplied.end(), run.dropped.begin(), run.dropped.end());
  ForgetVersions(device, run, staged, notApplied);

  // What stays for the next boot: the records that failed, with their staged files.
  // When the list cannot be rewritten, the old one stays whole, and so do its files;
  // at the next boot the records whose files were moved already are found in place.
  if (run.failed.empty()) {
    DeleteTempFilesExcept(device, nullptr);
    // The list is gone from the disk before the record of what it staged: a boot that
    // finds the list must find the digests that tell a file put in place from one lost.
    if (const platform::Status synced = device.SyncFolder(formats::kTempFolder); !synced.ok()) {
      Report(device, run, u"post reset copy: the list's removal may not be on the disk, the record of what was staged stays: " +
                              platform::Widen(synced.message()));
      return run;
    }
    ForgetApplied(device, staged, run.failed);
    ForgetVersionsForBoot(device, clientFolder);
    return run;
  }
  const platform::Status rewritten =
      device.WriteFileAtomically(formats::kPostResetCopyListPath, formats::FormatPostResetCopyList(run.failed));
  if (rewritten.ok()) {
    DeleteTempFilesExcept(device, &run.failed);
    ForgetApplied(device, staged, run.failed);
    ForgetVersionsForBoot(device, clientFolder);
  } else {
    Report(device, run, u"post reset copy list not rewritten, kept whole for the next boot: " + platform::Widen(rewritten.message()));
    DeleteTempFilesExcept(device, &records);
  }
  return run;
}

}  // namespace staging
