// The names of the device's folders, kept so that a path resolves its letter case in
// constant time. Each folder is read once; the device layer tells the cache of every
// entry it creates, renames or removes, so the copy stays exact while the programs
// work. What other programs change is found as follows:
//  - an exact name is always looked up on disk first (one fstatat), so an entry of
//    exactly the given spelling is found whoever made it;
//  - an entry of another case is checked on disk before it is used, so one removed
//    behind the cache's back is never returned;
//  - a name the cache does not hold is a miss: the folder is read again when its
//    modification time differs from the one recorded, or when the recorded one was
//    not older than the second in which the folder was read ("racy", as git says of
//    its index: a change within the same second may leave the time unchanged).
// Rescanning on every miss would be correct too, but every new file is a miss, so
// it would read the whole folder per new file: quadratic in the folder's size.
// Our own changes record the folder's new time only when the time before the change
// was the recorded one (nothing else changed the folder in between). The one blind
// spot left is another program changing the same folder within the same clock tick
// as the device layer's own reading or change of it: the device lock rules that out
// for our programs, and an outside program racing the client could win as well
// without any cache (between a lookup and the create that follows it).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace platform {

class FolderNames {
 public:
  // The folder's modification time now, taken before a change through the device.
  struct Stamp {
    bool known = false;
    timespec time{};
  };

  // The entry of a folder that a device name stands for: the exact name if it exists,
  // else the smallest entry equal to it ignoring ASCII case, else the name as given.
  // The folder is looked at through `folderFd`, open, and known by its identity (device
  // and inode), so that neither cost grows with the depth of its path, and two paths
  // to one folder share what is known of it.
  // Where `entry` is given, it receives what fstatat (not following a link) found of
  // the entry returned, or a zero st_mode where none exists: callers that go on to ask
  // whether it is a link need not ask the disk again.
  std::string Resolve(int folderFd, const std::string& name, struct stat* entry = nullptr);

  static Stamp StampOf(int folderFd);
  // The device layer changed the folder open as `folderFd` since `before`: it added
  // and removed these entries (an empty name: none).
  void Changed(int folderFd, const Stamp& before, const std::string& added = {}, const std::string& removed = {});

  // Folder paths (below the root, '/'-separated) whose letter case a walk from the root
  // chose, through no link: the spelling given -> the names on disk. The device's
  // "\windows\temp" is "Windows/Temp" on most hosts, and every file of a run passes
  // through it; the device layer checks a remembered spelling against the disk before
  // it uses it.
  void RememberSpelling(const std::string& given, const std::string& onDisk);
  std::optional<std::string> SpellingOf(const std::string& given) const;
  void ForgetSpelling(const std::string& given);

  // How many times a folder was read; for tests.
  long Scans() const;

 private:
  // The actual names of one lower-cased name. Most often that is the name itself, alone:
  // held as no set at all, so that a folder of many files costs little more than their names.
  struct Spellings {
    std::unique_ptr<std::set<std::string>> names;  // ordered: the smallest comes first; none: the key alone
  };
  using Names = std::unordered_map<std::string, Spellings>;
  static void Add(Names& names, std::string key, const std::string& name);
  static void Remove(Names& names, const std::string& key, const std::string& name);

  struct Folder {
    // lower-cased name -> the actual names
    Names names;
    Stamp stamp;
    bool racy = true;    // read within the second of its stamp: a miss reads it again
    bool stale = false;  // changed behind the cache's back: a miss reads it again
  };

  bool Scan(int folderFd, Folder& into);

  mutable std::mutex mutex_;
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& id) const { return std::hash<ino_t>()(id.inode) * 31 + id.device; }
  };
  // Both from one fstat of the folder.
  static bool IdentityOf(int folderFd, Identity& id, Stamp* stamp = nullptr);

  std::unordered_map<Identity, Folder, IdentityHash> folders_;
  std::unordered_map<std::string, std::string> spellings_;
  long scans_ = 0;
};

}  // namespace platform
