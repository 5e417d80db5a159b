/*
 * Undoes an update by running all its checks first and only then writing. RollBack takes the
 * newest kept update, holds its files against the recorded sizes and digests with Mismatch, and
 * looks for running programs. BroughtVersions then compares the current and the kept version
 * files, and RecordRefused merges the difference into the refused list. PutBack restores one
 * target at a time. The kept folder is removed last, because a repeated run works from it and
 * passes over the steps already done.
 */
#include "updater/engine/rollback.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/device_path.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "updater/engine/refused_versions.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"
#include "updater/staging/kept_updates.h"
#include "updater/verify/digest.h"

namespace engine {

namespace {

using platform::Error;
using platform::ErrorKind;

// A form for comparing paths only: two spellings of one file that differ in ASCII case come out
// equal.
std::u16string Place(std::u16string_view path) { return platform::AsciiLowered(platform::CanonicalDevicePath(path)); }

// Why the file does not hold what was kept; empty when it does.
std::u16string Mismatch(const platform::Device& device, std::u16string_view path, std::int64_t size, const std::string& sha256) {
  // Hashed and counted block by block, so a large file is never held whole in memory.
  verify::Sha256Stream digest;
  std::int64_t read = 0;
  const platform::Status status = device.ReadFileInBlocks(path, [&](std::string_view block) {
    digest.Add(block);
    read += static_cast<std::int64_t>(block.size());
  });
  if (!status.ok()) return platform::Widen(status.message());
  // Size goes first because it gives the plainer reason; a file cut short is reported by its byte
  // counts rather than as a digest that differs.
  if (read != size) return u"it holds " + platform::Widen(std::to_string(read)) + u" bytes, not the " +
                           platform::Widen(std::to_string(size)) + u" kept";
  // Compared as text, so the recorded digest must be written in the same letter case that
  // FinishHex uses.
  if (digest.FinishHex() != sha256) return u"its SHA-256 is not the one kept";
  return {};
}

// The versions that the installed-versions file `now` claims and `before` did not.
std::vector<formats::RefusedVersion> BroughtVersions(std::u16string_view productFolder, std::string_view now,
                                                     std::string_view before) {
  // Both lists are keyed by InstalledPlace under the same product folder, so a file is matched by
  // where it is installed. If the old list names one place twice, emplace keeps the first version.
  const formats::InstalledVersions old = formats::ParseInstalledVersions(before);
  std::unordered_map<std::u16string, std::u16string> oldVersions;
  for (const CFileRecord& record : old.files) oldVersions.emplace(InstalledPlace(productFolder, record), record.m_strVersion);
  std::vector<formats::RefusedVersion> brought;
  for (const CFileRecord& record : formats::ParseInstalledVersions(now).files) {
    const std::u16string place = InstalledPlace(productFolder, record);
    const auto found = oldVersions.find(place);
    // Any difference counts, not just a higher version. With a.exe 1.0 and c.dll 3.0 before, and
    // a.exe 1.1, b.dll 2.0 and c.dll 3.0 now, a.exe 1.1 and b.dll 2.0 are brought and c.dll is
    // not. A file that only the old list names adds nothing.
    if (found == oldVersions.end() || found->second != record.m_strVersion) brought.push_back({place, record.m_strVersion});
  }
  return brought;
}

// Adds to the refused list without losing earlier entries: the file is replaced as a whole, so the
// present entries are read and written back with the new ones. An entry already there is skipped,
// which lets a repeated rollback record the same versions again without growing the list.
platform::Status RecordRefused(const platform::Device& device, std::u16string_view clientFolder,
                               std::vector<formats::RefusedVersion> brought) {
  if (brought.empty()) return platform::Status::Ok();
  std::vector<formats::RefusedVersion> all = RefusedVersions::Read(device, clientFolder).entries();
  for (formats::RefusedVersion& entry : brought)
    if (std::find(all.begin(), all.end(), entry) == all.end()) all.push_back(std::move(entry));
  const platform::Result<std::string> bytes = formats::FormatRefusedVersions(all);
  if (!bytes.ok()) return bytes.error();
  return device.WriteFileAtomically(RefusedVersionsPath(clientFolder), *bytes);
}

// Gives `target` the content of `kept` without copying it where both lie on one file
// system: a second name beside the target, renamed over it.
platform::Status PutBack(const platform::Device& device, const std::u16string& kept, const std::u16string& target) {
  // A rollback cut short after this file went back: it holds the kept file itself.
  if (device.SameFile(kept, target)) return platform::Status::Ok();
  // The folder may have gone since the update, and both the link and the copy need it.
  const std::u16string parent(platform::DevicePathParent(target));
  if (platform::Status made = device.CreateFolders(parent); !made.ok()) return made;
  // Beside the target, so that the rename stays within one folder and never has to cross file
  // systems.
  const std::u16string temp = device.TemporaryPathBeside(target);
  platform::Status linked = device.LinkFile(kept, temp);
  if (!linked.ok()) {
    // Another file system: a copy, synced, takes the target's place instead.
    (void)device.DeleteFile(temp);
    return device.CopyFileReplacing(kept, target);
  }
  platform::Status renamed = device.RenameReplacing(temp, target);
  // The temporary is only a second name; deleting it leaves the kept file under its own name for
  // another try.
  if (!renamed.ok()) (void)device.DeleteFile(temp);
  return renamed;
}

}  // namespace

platform::Result<RollbackDone> RollBack(const platform::Device& device, std::u16string_view clientFolder,
                                        std::u16string_view productFolder) {
  const std::u16string versionFile = std::u16string(productFolder) + u"\\" + std::u16string(formats::kInstalledVersionsName);
  // Only the newest kept update is considered, whichever product it belongs to; the comparison
  // below then decides whether it is this product's.
  const std::optional<staging::KeptUpdateFound> kept = staging::NewestKeptUpdate(device, clientFolder);
  if (!kept) return Error(ErrorKind::NotFound, "no update is kept to roll back");
  const formats::KeptUpdate& record = kept->record;
  if (Place(record.versionFile) != Place(versionFile))
    return Error(ErrorKind::NotFound, "the update kept last is of " + platform::Narrow(record.versionFile) + ", not of " +
                                          platform::Narrow(versionFile));

  // Nothing changes unless everything kept is whole.
  const std::u16string oldVersionsPath = kept->folder + std::u16string(formats::kKeptVersionsName);
  // The kept version file is checked like the program files, since its content decides both what
  // is refused and what the product claims to have installed.
  if (std::u16string why = Mismatch(device, oldVersionsPath, record.versionsSize, record.versionsSha256); !why.empty())
    return Error(ErrorKind::Malformed, "the kept " + platform::Narrow(record.versionFile) + " cannot be used: " + platform::Narrow(why));
  // An entry without a keptName is a file the update created: there is no old content to check,
  // and going back means deleting it.
  for (const formats::ReplacedFile& file : record.files)
    if (file.keptName)
      if (std::u16string why = Mismatch(device, kept->folder + *file.keptName, file.size, file.sha256); !why.empty())
        return Error(ErrorKind::Malformed, "the kept copy of " + platform::Narrow(file.target) +
                                               " is not what was kept: " + platform::Narrow(why));
  // Programs are matched by file name alone, in lower case: a target ending in Viewer.exe is held
  // back by a process listed as VIEWER.EXE, from whatever folder that one was started.
  std::unordered_set<std::u16string> names;
  for (const formats::ReplacedFile& file : record.files)
    names.insert(platform::AsciiLowered(platform::DevicePathLeaf(file.target)));
  for (const std::u16string& process : platform::ListProcessNames())
    if (names.contains(platform::AsciiLowered(process)))
      return Error(ErrorKind::Busy, platform::Narrow(process) + " is running");

  const platform::Result<std::string> oldVersions = device.ReadFile(oldVersionsPath);
  if (!oldVersions.ok()) return oldVersions.error();
  // Must be read before the old version file is written over it, as this is where the brought
  // versions come from. On a repeated run that already got past that write, both texts agree,
  // nothing counts as brought, and the refused list stays as the first run left it.
  const platform::Result<std::string> nowVersions = device.ReadFile(versionFile);
  if (nowVersions.ok()) {
    if (platform::Status refused = RecordRefused(device, clientFolder, BroughtVersions(productFolder, *nowVersions, *oldVersions));
        !refused.ok())
      return refused.error();
  }
  if (platform::Status written = device.WriteFileAtomically(versionFile, *oldVersions); !written.ok()) return written.error();

  RollbackDone done;
  done.resetNeeded = record.staged;
  // A set, so that a folder holding many changed files is synced once.
  std::set<std::u16string> folders;
  for (const formats::ReplacedFile& file : record.files) {
    if (file.keptName) {
      // A failure returns with the kept update still in place, so the next run can start over;
      // PutBack passes over targets that already share the kept file.
      if (platform::Status put = PutBack(device, kept->folder + *file.keptName, file.target); !put.ok()) return put.error();
      done.restored.push_back(file.target);
    } else {
      const platform::Status removed = device.DeleteFile(file.target);
      // A file already gone is the wanted result, as when an earlier run deleted it before being
      // cut short. It still counts as removed, so a repeated run reports the whole rollback and
      // not just its own share.
      if (!removed.ok() && removed.kind() != ErrorKind::NotFound) return removed.error();
      done.removed.push_back(file.target);
    }
    folders.insert(std::u16string(platform::DevicePathParent(file.target)));
  }
  for (const std::u16string& folder : folders)
    if (device.IsFolder(folder))
      if (platform::Status synced = device.SyncFolder(folder); !synced.ok()) return synced.error();
  // Comes after the syncs, because the kept files are what a repeat would need if the changes had
  // not reached the disk. By now the product is back, so a failure here is logged and the rollback
  // still succeeds.
  if (platform::Status removed = staging::RemoveKeptUpdate(device, *kept); !removed.ok())
    activity::WriteProblem(device, u"rollback: the kept update stays: " + platform::Widen(removed.message()));
  activity::WriteLog(device, u"rolled back " + versionFile + u": " + platform::Widen(std::to_string(done.restored.size())) +
                                 u" files put back, " + platform::Widen(std::to_string(done.removed.size())) + u" removed");
  return done;
}

}  // namespace engine
