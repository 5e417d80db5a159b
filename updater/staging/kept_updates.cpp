/*
 * Keeps the files an update is about to replace, so that they can be put back later. Begin cleans
 * up, takes the next number and saves the old installed-versions bytes; Keep then links each
 * target into that folder, and Seal writes the record that makes it count. Readers judge a folder
 * by that record alone: one that ReadRecord cannot load is deleted by Begin or NewestKeptUpdate.
 * For a staged update, KeepVersionsForBoot leaves a file from which BeginAtBoot starts the same
 * sequence after the reset.
 */
#include "updater/staging/kept_updates.h"

#include <algorithm>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"
#include "updater/verify/digest.h"

namespace staging {

namespace {

// Strips every trailing separator, so that the callers can add exactly one; a bare root becomes
// empty and the joined path still starts with a backslash.
std::u16string ClientFolderWithout(std::u16string_view clientFolder) {
  std::u16string folder(clientFolder);
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  return folder;
}

// Accepts just the form NumberText writes for numbers from 1: "12" gives 1, then 1 * 10 + 2 = 12,
// while "0", "012" and "1a" are refused. The limit of nine digits keeps the sum from overflowing.
std::optional<unsigned> NumberOf(std::u16string_view name) {
  if (name.empty() || name.size() > 9 || name[0] == u'0') return std::nullopt;
  unsigned number = 0;
  for (const char16_t c : name) {
    if (c < u'0' || c > u'9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - u'0');
  }
  return number;
}

std::u16string NumberText(unsigned number) { return platform::Widen(std::to_string(number)); }

void Log(const platform::Device& device, const std::u16string& line) { activity::WriteLog(device, u"kept updates: " + line); }

struct Listed {
  std::vector<unsigned> numbers;      // the numbered folders, in order
  std::vector<std::u16string> other;  // every other entry, which nothing here writes
};

// Begin deletes whatever lands in `other`, so the versions file kept for the boot is left out of
// both lists. A plain file with a numeric name does go to `other`. A folder that cannot be listed
// reads as an empty one.
Listed ListKeptUpdates(const platform::Device& device, const std::u16string& folders) {
  Listed listed;
  const platform::Result<std::vector<platform::FolderEntry>> entries = device.ListFolder(folders + u"\\*");
  if (!entries.ok()) return listed;
  for (const platform::FolderEntry& entry : *entries) {
    const std::optional<unsigned> number = NumberOf(entry.name);
    if (number && entry.isFolder)
      listed.numbers.push_back(*number);
    else if (platform::AsciiLowered(entry.name) != formats::kBootVersionsName)
      listed.other.push_back(entry.name);
  }
  // Sorted as numbers, so 10 follows 9: Seal removes from the front and NewestKeptUpdate searches
  // from the back.
  std::sort(listed.numbers.begin(), listed.numbers.end());
  return listed;
}

bool IsFile(const platform::Device& device, std::u16string_view path) {
  const platform::Result<platform::EntryKind> kind = device.KindOfEntry(path);
  return kind.ok() && *kind == platform::EntryKind::File;
}

// A missing, unreadable or malformed record all give nothing, and the callers then remove the
// folder; only the malformed one is logged here.
std::optional<formats::KeptUpdate> ReadRecord(const platform::Device& device, const std::u16string& folder) {
  const std::u16string path = folder + std::u16string(formats::kKeptUpdateRecordName);
  if (!IsFile(device, path)) return std::nullopt;
  const platform::Result<std::string> bytes = device.ReadFile(path, formats::kMaxKeptUpdateRecordBytes);
  if (!bytes.ok()) return std::nullopt;
  platform::Result<formats::KeptUpdate> record = formats::ParseKeptUpdate(*bytes);
  if (!record.ok()) {
    Log(device, folder + u" dropped: " + platform::Widen(record.error().message()));
    return std::nullopt;
  }
  return std::move(*record);
}

// The file's size and SHA-256, read through the device.
std::optional<std::pair<std::int64_t, std::string>> Measure(const platform::Device& device, std::u16string_view path) {
  // Size and digest come from the same pass over the blocks, so both describe the same bytes.
  verify::Sha256Stream digest;
  std::int64_t size = 0;
  const platform::Status read = device.ReadFileInBlocks(path, [&](std::string_view block) {
    digest.Add(block);
    size += static_cast<std::int64_t>(block.size());
  });
  if (!read.ok()) return std::nullopt;
  std::string hex = digest.FinishHex();
  if (hex.empty()) return std::nullopt;
  return std::make_pair(size, std::move(hex));
}

// Ends in a backslash so that file names can be appended directly; calls that take the folder
// itself cut that last character off.
std::u16string FolderOf(const std::u16string& folders, unsigned number) { return folders + u"\\" + NumberText(number) + u"\\"; }

}  // namespace

std::u16string KeptUpdatesFolder(std::u16string_view clientFolder) {
  return ClientFolderWithout(clientFolder) + u"\\" + std::u16string(formats::kCacheFolderName) + u"\\" +
         std::u16string(formats::kKeptUpdatesFolderName);
}

// Expects the numbered folder to exist already; from here on the destructor removes it unless Seal
// succeeded.
UpdateKeeper::UpdateKeeper(const platform::Device& device, std::u16string folders, std::u16string folder, int budget)
    : device_(device), folders_(std::move(folders)), folder_(std::move(folder)), budget_(budget) {}

UpdateKeeper::~UpdateKeeper() {
  if (!sealed_) (void)device_.RemoveEntry(folder_.substr(0, folder_.size() - 1));
}

std::unique_ptr<UpdateKeeper> UpdateKeeper::Begin(const platform::Device& device, std::u16string_view clientFolder,
                                                  int budget, std::u16string versionFile, std::string_view oldVersions,
                                                  bool staged) {
  if (budget <= 0 || clientFolder.empty()) return nullptr;
  const std::u16string folders = KeptUpdatesFolder(clientFolder);
  if (platform::Status made = device.CreateFolders(folders); !made.ok()) {
    Log(device, u"not kept: " + platform::Widen(made.message()));
    return nullptr;
  }
  // What a killed run left (a folder without a whole record, an entry nothing here
  // writes) goes before a new number is taken.
  const Listed listed = ListKeptUpdates(device, folders);
  unsigned newest = 0;
  for (const unsigned number : listed.numbers) {
    if (!ReadRecord(device, FolderOf(folders, number)))
      (void)device.RemoveEntry(folders + u"\\" + NumberText(number));
    // Counts the folders just removed as well, so the new number is free even if a removal failed:
    // with 3 whole and 4 broken, the next is 5.
    newest = std::max(newest, number);
  }
  for (const std::u16string& name : listed.other) (void)device.RemoveEntry(folders + u"\\" + name);
  // This is the largest number NumberOf can read; a ten-digit folder would be listed as a foreign
  // entry and deleted by the next Begin.
  if (newest >= 999999999u) newest = 0;  // never reached in a device's life; start again rather than fail
  const std::u16string folder = FolderOf(folders, newest + 1);
  if (platform::Status made = device.CreateFolder(folder.substr(0, folder.size() - 1)); !made.ok()) {
    Log(device, u"not kept: " + platform::Widen(made.message()));
    return nullptr;
  }
  std::unique_ptr<UpdateKeeper> keeper(new UpdateKeeper(device, folders, folder, budget));
  keeper->record_.versionFile = std::move(versionFile);
  keeper->record_.staged = staged;
  keeper->record_.versionsSize = static_cast<std::int64_t>(oldVersions.size());
  keeper->record_.versionsSha256 = verify::Sha256Hex(oldVersions);
  if (platform::Status written = device.WriteFileAtomically(folder + std::u16string(formats::kKeptVersionsName), oldVersions);
      !written.ok()) {
    keeper->GiveUp(platform::Widen(written.message()));
    return nullptr;
  }
  return keeper;
}

std::unique_ptr<UpdateKeeper> UpdateKeeper::BeginAtBoot(const platform::Device& device, std::u16string_view clientFolder,
                                                        int budget) {
  if (budget <= 0 || clientFolder.empty()) return nullptr;
  const std::u16string path = KeptUpdatesFolder(clientFolder) + u"\\" + std::u16string(formats::kBootVersionsName);
  if (!IsFile(device, path)) return nullptr;
  const platform::Result<std::string> kept = device.ReadFile(path);
  if (!kept.ok()) return nullptr;
  // Splits what KeepVersionsForBoot wrote at the first newline: the path before it, the old bytes
  // after it, which may be empty. A file with no newline or an empty path is not used.
  const size_t end = kept->find('\n');
  if (end == std::string::npos || end == 0) return nullptr;
  return Begin(device, clientFolder, budget, platform::Widen(std::string_view(*kept).substr(0, end)),
               std::string_view(*kept).substr(end + 1), true);
}

// Only the first reason is logged. The flag makes every later Keep and Seal return false, so the
// installation can go on calling them.
void UpdateKeeper::GiveUp(const std::u16string& why) {
  if (failed_) return;
  failed_ = true;
  Log(device_, u"what this update replaces is not kept: " + why);
  (void)device_.RemoveEntry(folder_.substr(0, folder_.size() - 1));
}

bool UpdateKeeper::Keep(std::u16string_view target) {
  if (failed_ || sealed_) return false;
  // The same target in another spelling or case is recorded once; a second call reports success
  // without a second link.
  if (!seen_.insert(platform::AsciiLowered(platform::CanonicalDevicePath(target))).second) return true;
  formats::ReplacedFile file;
  file.target = std::u16string(target);
  const platform::Result<platform::EntryKind> kind = device_.KindOfEntry(target);
  // An entry without a kept name, size or digest marks a file that did not exist before the
  // update.
  if (kind.ok() && *kind == platform::EntryKind::Missing) {
    record_.files.push_back(std::move(file));
    return true;
  }
  // One target that cannot be kept ends the whole kept update, since a record lacking it would
  // describe only part of the old state.
  if (!kind.ok() || *kind != platform::EntryKind::File) {
    GiveUp(std::u16string(target) + u" is not a file that can be kept");
    return false;
  }
  // Numbered by position in the record, with missing targets counted too: if the first target was
  // missing, the second is kept as "2".
  const std::u16string name = NumberText(static_cast<unsigned>(record_.files.size() + 1));
  // The link shares its contents with the target, so the new file must be renamed over the old
  // one; writing into the old file would change the kept one as well.
  if (platform::Status linked = device_.LinkFile(target, folder_ + name); !linked.ok()) {
    GiveUp(platform::Widen(linked.message()));
    return false;
  }
  const std::optional<std::pair<std::int64_t, std::string>> measured = Measure(device_, folder_ + name);
  if (!measured) {
    GiveUp(std::u16string(target) + u" cannot be read");
    return false;
  }
  file.keptName = name;
  file.size = measured->first;
  file.sha256 = measured->second;
  record_.files.push_back(std::move(file));
  return true;
}

bool UpdateKeeper::Seal() {
  if (failed_ || sealed_) return false;
  seen_ = {};  // nothing is kept after this
  if (record_.files.empty()) {
    // Nothing replaced, nothing to go back to; the folder goes with the keeper.
    failed_ = true;
    // Set without GiveUp, so an update that replaced nothing leaves no log line.
    return false;
  }
  // The kept names on the disk before the record that names them.
  if (platform::Status synced = device_.SyncFolder(folder_.substr(0, folder_.size() - 1)); !synced.ok()) {
    GiveUp(platform::Widen(synced.message()));
    return false;
  }
  const platform::Result<std::string> bytes = formats::FormatKeptUpdate(record_);
  if (!bytes.ok()) {
    GiveUp(platform::Widen(bytes.error().message()));
    return false;
  }
  // This write is what makes the kept update whole: a run killed before it leaves a folder that
  // the next Begin removes.
  if (platform::Status written = device_.WriteFileAtomically(folder_ + std::u16string(formats::kKeptUpdateRecordName), *bytes);
      !written.ok()) {
    GiveUp(platform::Widen(written.message()));
    return false;
  }
  // Set before the older folders are pruned, so that trouble there no longer costs this update its
  // folder.
  sealed_ = true;
  // The older ones beyond the budget go, the oldest first.
  Listed listed = ListKeptUpdates(device_, folders_);
  const size_t budget = static_cast<size_t>(budget_);
  // With 3, 4, 5 and a budget of 1, 0 + 1 < 3 removes 3, 1 + 1 < 3 removes 4, and 5 stays. Adding
  // the budget instead of subtracting it avoids an unsigned wrap when fewer folders exist than it
  // allows.
  for (size_t i = 0; i + budget < listed.numbers.size(); ++i) {
    KeptUpdateFound old{listed.numbers[i], FolderOf(folders_, listed.numbers[i]), {}};
    (void)RemoveKeptUpdate(device_, old);
  }
  return true;
}

void KeepVersionsForBoot(const platform::Device& device, std::u16string_view clientFolder, std::u16string_view versionFile,
                         bool stagingWaits) {
  if (clientFolder.empty()) return;
  const std::u16string folders = KeptUpdatesFolder(clientFolder);
  const std::u16string path = folders + u"\\" + std::u16string(formats::kBootVersionsName);
  // The waiting staging has already rewritten the installed-versions file, so reading it now would
  // lose the state that matches the files still in place.
  if (stagingWaits && device.Exists(path)) return;
  const platform::Result<std::string> old = device.ReadFile(versionFile);
  // A missing file is a valid old state and is stored as empty bytes; after any other read error
  // nothing is written, as the old state is unknown.
  if (!old.ok() && old.error().kind() != platform::ErrorKind::NotFound) return;
  platform::Status kept = device.CreateFolders(folders);
  if (kept.ok()) kept = device.WriteFileAtomically(path, platform::Narrow(versionFile) + "\n" + (old.ok() ? *old : std::string()));
  if (!kept.ok()) Log(device, u"what the staging replaces is not kept: " + platform::Widen(kept.message()));
}

// BeginAtBoot reads the file but leaves it there, so this call is what ends its use.
void ForgetVersionsForBoot(const platform::Device& device, std::u16string_view clientFolder) {
  if (clientFolder.empty()) return;
  (void)device.RemoveEntry(KeptUpdatesFolder(clientFolder) + u"\\" + std::u16string(formats::kBootVersionsName));
}

std::optional<KeptUpdateFound> NewestKeptUpdate(const platform::Device& device, std::u16string_view clientFolder) {
  const std::u16string folders = KeptUpdatesFolder(clientFolder);
  if (!device.IsFolder(folders)) return std::nullopt;
  const Listed listed = ListKeptUpdates(device, folders);
  // Stops at the first whole record: with 3 whole and 4 broken, 4 is removed and 3 returned. Older
  // folders are not looked at.
  for (auto it = listed.numbers.rbegin(); it != listed.numbers.rend(); ++it) {
    const std::u16string folder = FolderOf(folders, *it);
    if (std::optional<formats::KeptUpdate> record = ReadRecord(device, folder))
      return KeptUpdateFound{*it, folder, std::move(*record)};
    (void)device.RemoveEntry(folder.substr(0, folder.size() - 1));
  }
  return std::nullopt;
}

platform::Status RemoveKeptUpdate(const platform::Device& device, const KeptUpdateFound& kept) {
  const std::u16string folder = kept.folder.substr(0, kept.folder.size() - 1);
  // A record already gone is accepted, so a removal that was cut short can be run again.
  if (platform::Status removed = device.DeleteFile(kept.folder + std::u16string(formats::kKeptUpdateRecordName));
      !removed.ok() && removed.kind() != platform::ErrorKind::NotFound)
    return removed;
  // If the sync fails, the linked files stay, because the record might still be on the disk and
  // would then name files that are gone.
  if (platform::Status synced = device.SyncFolder(folder); !synced.ok()) return synced;
  return device.RemoveEntry(folder);
}

}  // namespace staging
