/*
 * Finds the entry a name stands for when letter case may differ, from a record of each folder's
 * names keyed by device and inode. Resolve asks the disk for the exact name first, then the
 * record, and has Scan read the folder when there is no record or a miss cannot be trusted.
 * Changed carries the record over the program's own changes, given a StampOf taken beforehand. One
 * mutex guards the records, the remembered spellings and the scan count.
 */
#include "platform/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::string Lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A link counts as an entry even when its target is gone, and any fstatat failure counts as
// absent. `entry` is written on success alone, so the zeroes Resolve puts there outlast a miss.
bool EntryExists(int folder, const std::string& name, struct stat* entry) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (entry != nullptr) *entry = st;
  return true;
}



}  // namespace

void FolderNames::Add(Names& names, std::string key, const std::string& name) {
  // Compared before `key` is moved from. A set appears only once a spelling differs from the key:
  // "readme" alone needs none, and adding "README" makes {README, readme}, of which Resolve tries
  // README first.
  const bool itself = key == name;
  auto [it, fresh] = names.try_emplace(std::move(key));
  Spellings& spellings = it->second;
  if (fresh) {
    if (!itself) spellings.names = std::make_unique<std::set<std::string>>(std::set<std::string>{name});
    return;
  }
  if (!spellings.names) {
    if (itself) return;
    spellings.names = std::make_unique<std::set<std::string>>(std::set<std::string>{it->first});
  }
  spellings.names->insert(name);
}

void FolderNames::Remove(Names& names, const std::string& key, const std::string& name) {
  const auto found = names.find(key);
  if (found == names.end()) return;
  if (!found->second.names) {
    if (name == key) names.erase(found);
    return;
  }
  found->second.names->erase(name);
  if (found->second.names->empty()) names.erase(found);
}

FolderNames::Stamp FolderNames::StampOf(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return {};
  return {true, st.st_mtim};
}

// Resolve calls this with `mutex_` held. A failure to open returns before the old names are
// cleared, so the earlier record survives.
bool FolderNames::Scan(int folderFd, Folder& into) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Taken before the listing: an entry added during the reading then leaves the folder with a time
  // other than this stamp, or within the racy second, and a later miss reads again.
  const Stamp stamp = StampOf(folderFd);
  // A descriptor of its own, since closedir will close it; `folderFd` stays open for the caller.
  const int listed = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return false;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return false;
  }
  into.names.clear();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    Add(into.names, Lowered(name), std::string(name));
  }
  ::closedir(dir);
  ++scans_;
  into.stamp = stamp;
  // A change later in the same second as the stamp may leave it as it is.
  into.racy = !stamp.known || stamp.time.tv_sec >= now.tv_sec;
  into.stale = false;
  return true;
}

bool FolderNames::IdentityOf(int folderFd, Identity& id, Stamp* stamp) {
  struct stat st {};
  if (::fstat(folderFd, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  if (stamp != nullptr) *stamp = {true, st.st_mtim};
  return true;
}

std::string FolderNames::Resolve(int folderFd, const std::string& name, struct stat* entry) {
  if (entry != nullptr) *entry = {};
  if (EntryExists(folderFd, name, entry)) return name;
  Identity id{};
  Stamp now{};
  if (!IdentityOf(folderFd, id, &now)) return name;
  const std::string key = Lowered(name);
  std::lock_guard lock(mutex_);
  auto [it, fresh] = folders_.try_emplace(id);
  Folder& f = it->second;
  bool scanned = false;
  if (fresh) {
    if (!Scan(folderFd, f)) {
      folders_.erase(it);
      return name;
    }
    scanned = true;
  }
  // At most two passes: one over the record as it stands and, if a miss cannot be trusted, one
  // after a new Scan. "Readme.txt" given for "README.TXT" on disk fails the exact look, then
  // matches through the key "readme.txt".
  for (;;) {
    if (auto found = f.names.find(key); found != f.names.end()) {
      if (!found->second.names) {
        if (EntryExists(folderFd, found->first, entry)) return found->first;
        f.stale = true;  // removed by another program
      } else {
        std::set<std::string>& candidates = *found->second.names;
        for (auto c = candidates.begin(); c != candidates.end();) {
          if (EntryExists(folderFd, *c, entry)) return *c;
          c = candidates.erase(c);  // removed by another program
          f.stale = true;
        }
      }
      f.names.erase(found);
    }
    if (scanned) return name;
    // `now` was taken before the lock: a change since then is one the next lookup sees.
    if (!f.racy && !f.stale && now.known && SameTime(now.time, f.stamp.time)) return name;
    if (!Scan(folderFd, f)) return name;
    scanned = true;
  }
}

void FolderNames::Changed(int folderFd, const Stamp& before, const std::string& added, const std::string& removed) {
  Identity id{};
  Stamp after{};  // taken after the change, as the record's new time
  if (!IdentityOf(folderFd, id, &after)) return;
  std::lock_guard lock(mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return;  // never read: the first lookup reads it
  Folder& f = it->second;
  if (!removed.empty()) Remove(f.names, Lowered(removed), removed);
  if (!added.empty()) Add(f.names, Lowered(added), added);
  // Only a change from the recorded state may carry the record forward.
  if (!f.stale && before.known && f.stamp.known && SameTime(before.time, f.stamp.time)) {
    // With a recorded time of 10.0, a `before` of 10.0 and an `after` of 12.0, the stamp becomes
    // 12.0 and no reading is needed. A `before` of 11.0 means something else changed the folder,
    // so the next miss scans.
    f.stamp = after;
    f.racy = false;
  } else {
    f.stale = true;
  }
}

void FolderNames::RememberSpelling(const std::string& given, const std::string& onDisk) {
  // Bounded: a run spells few folders, and a forgotten one is only walked again.
  constexpr size_t kMostSpellings = 256;
  std::lock_guard lock(mutex_);
  // At 256 the whole map goes, even when `given` is already in it, leaving just this spelling.
  if (spellings_.size() >= kMostSpellings) spellings_.clear();
  spellings_[given] = onDisk;
}

std::optional<std::string> FolderNames::SpellingOf(const std::string& given) const {
  std::lock_guard lock(mutex_);
  const auto found = spellings_.find(given);
  if (found == spellings_.end()) return std::nullopt;
  return found->second;
}

void FolderNames::ForgetSpelling(const std::string& given) {
  std::lock_guard lock(mutex_);
  spellings_.erase(given);
}

long FolderNames::Scans() const {
  std::lock_guard lock(mutex_);
  return scans_;
}

}  // namespace platform
