// The device: a host folder that stands for the device's root `\`. Every file the
// programs touch is named by a device path and reached through this class, which
// maps it under the root and resolves letter case as the device's file system does:
// each component matches an existing entry that equals it ignoring ASCII case (an
// exact match first); a new entry takes the spelling given.
//
// The root is a wall. The spelling is chosen by looking at the folders, but what is
// opened, created, renamed or removed is reached by the kernel from a descriptor of
// the root in one step that refuses to leave it (openat2 with RESOLVE_BENEATH), and
// then by name within a folder held open: a link swapped in between the look and the
// use cannot lead out. A link that leads out of the device is ErrorKind::OutsideDevice;
// one that stays inside is followed.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/folder_names.h"
#include "platform/error.h"
#include "platform/synced_files.h"

namespace platform {

// What ReadFile takes by default: the size of the largest manifest.
inline constexpr std::int64_t kDefaultReadCap = std::int64_t{16} << 20;

// A size for a person: "64 KiB", "16 MiB", or bytes where neither unit divides it.
std::string DescribeByteCount(std::int64_t bytes);

struct FolderEntry {
  std::u16string name;
  bool isFolder = false;
};

// What an entry is by itself: a link is a link wherever it leads.
enum class EntryKind { Missing, File, Folder, Link, Other };

class Device {
 public:
  // ownExecutable: the host path of the running program (the link in /proc by default).
  explicit Device(std::filesystem::path hostRoot, std::filesystem::path ownExecutable = {});

  // A device whose root is an existing folder, or a message naming what is wrong.
  static Result<Device> Open(const std::string& hostRoot);

  const std::filesystem::path& Root() const { return root_; }
  // The host path a device path names, resolving letter case; it may lead through a
  // symbolic link out of the device.
  std::filesystem::path HostPath(std::u16string_view devicePath) const;
  // The same host path, or ErrorKind::OutsideDevice when a symbolic link on the way
  // (the entry itself included) leads out of the device root or nowhere. Only for a
  // path handed to something outside this class (a program to start): it is checked
  // when asked, and the operations below never use it.
  Result<std::filesystem::path> ContainedHostPath(std::u16string_view devicePath) const;
  // The device path of a host path under the root.
  Result<std::u16string> DevicePathOf(const std::filesystem::path& hostPath) const;
  // The device path of the running program, an error when it lies outside the device.
  Result<std::u16string> OwnExecutablePath() const;
  // Where a path leads once the links on its way (inside the device) are followed: the
  // canonical device path of the entry it reaches, the part that does not exist yet
  // as given. ErrorKind::OutsideDevice when it leads out.
  Result<std::u16string> ResolvedDevicePath(std::u16string_view path) const;

  // The content of a regular file of at most `cap` bytes. Anything else is refused
  // with its name before a byte is read: a FIFO or a device (never waited for), a
  // folder, a file larger than the cap.
  Result<std::string> ReadFile(std::u16string_view path, std::int64_t cap = kDefaultReadCap) const;
  // The same file handed to `take` one block at a time, refused as ReadFile refuses,
  // so that a file of any size is read with one block in memory. `sized` hears the
  // file's size before the first block.
  Status ReadFileInBlocks(std::u16string_view path, const std::function<void(std::string_view)>& take,
                          std::int64_t cap = std::numeric_limits<std::int64_t>::max(),
                          const std::function<void(std::int64_t)>& sized = {}) const;
  // A regular file opened for reading, refused as ReadFile refuses, for a caller that
  // maps or reads it itself; the caller closes the descriptor. What is read through it
  // is the file reached beneath the root, not whatever a name leads to later.
  Result<int> OpenForReading(std::u16string_view path) const;
  // Creates or truncates the file, then writes the bytes. Like AppendToFile it writes
  // only into a regular file of one name: a file with a second name (a hard link) may
  // lie outside the device.
  Status WriteFile(std::u16string_view path, std::string_view bytes) const;
  // Writes a temporary file beside the target, syncs it and renames it over the
  // target: the target is always either its old or its new content, never absent.
  // Ok only once the folder is synced too: a failed sync is an error, though the
  // target holds the new content. `modified`, where given, is the time the file says it
  // was last changed, set before it takes the name.
  Status WriteFileAtomically(std::u16string_view path, std::string_view bytes,
                             std::optional<std::time_t> modified = std::nullopt) const;
  Status AppendToFile(std::u16string_view path, std::string_view bytes) const;
  // A missing file gives ErrorKind::NotFound, a folder ErrorKind::IsFolder.
  Status DeleteFile(std::u16string_view path) const;
  // A second name `to` for the regular file `from` (a hard link: no byte is copied);
  // fails with ErrorKind::Exists when the target exists, and where the two lie on
  // different file systems (ErrorKind::Io, EXDEV).
  Status LinkFile(std::u16string_view from, std::u16string_view to) const;
  // Whether both paths name one file (two names of it, or the same name); false where
  // either is missing.
  bool SameFile(std::u16string_view a, std::u16string_view b) const;
  // Fails with ErrorKind::Exists when the target exists.
  Status MoveFile(std::u16string_view from, std::u16string_view to) const;
  // Copies into a temporary file beside the target and renames it over the target, so
  // the target is never half written and a running program's file can be replaced.
  // The target keeps its file mode; a new target is executable when its name ends
  // in ".exe" (the device's programs) and 0644 otherwise.
  Status CopyFileReplacing(std::u16string_view from, std::u16string_view to) const;
  // Syncs the source and renames it over the target, with the mode CopyFileReplacing
  // would give; across file systems it copies instead and the source stays.
  Status MoveFileReplacing(std::u16string_view from, std::u16string_view to) const;
  // rename(2): replaces the target, syncs nothing.
  Status RenameReplacing(std::u16string_view from, std::u16string_view to) const;
  // Puts the file's content on the disk; nothing to do for a file that has not changed
  // since this device (or a copy of it) last synced it.
  Status SyncFile(std::u16string_view path) const;
  // Puts a folder's entries on the disk (what was made, renamed or removed in it).
  Status SyncFolder(std::u16string_view path) const;
  // Creates or truncates a file for writing and hands its descriptor to the caller,
  // who closes it; never through a link, in place of the file or out of the device.
  Result<int> CreateFileForWriting(std::u16string_view path) const;
  // Opens (creating when missing) a regular file to hold a lock on, read-write; the
  // caller closes the descriptor.
  Result<int> OpenLockFile(std::u16string_view path) const;
  // A fresh temporary name in the folder of `path`, for a file that takes its final
  // name only when it is complete. What killed runs left in that folder is removed.
  std::u16string TemporaryPathBeside(std::u16string_view path) const;
  // Removes the temporary files of runs that no longer run from a folder.
  void RemoveStaleTemporaries(std::u16string_view folder) const;
  static bool IsTemporaryName(std::u16string_view name);
  Result<std::int64_t> FileLength(std::u16string_view path) const;
  // What the entry is, its own name never followed (the folders on the way are, inside
  // the device): Other is a FIFO, a socket or a device node.
  Result<EntryKind> KindOfEntry(std::u16string_view path) const;
  // Removes the entry itself, never what it leads to: a file, a link wherever it
  // leads, a FIFO, or a folder with everything in it (the links there removed, not
  // followed). A missing entry is no error.
  Status RemoveEntry(std::u16string_view path) const;
  bool Exists(std::u16string_view path) const;
  bool IsFolder(std::u16string_view path) const;
  // How many times a folder's names were read from disk; for tests.
  long FolderScans() const { return names_->Scans(); }
  // How many files SyncFile and the replacement batches that move files synced; for tests.
  long FileSyncs() const { return synced_->Syncs(); }

  // Entries of a folder whose names match the pattern's last component (`*` and `?`,
  // ignoring ASCII case; `*.*` matches every name), sorted by name.
  Result<std::vector<FolderEntry>> ListFolder(std::u16string_view pattern) const;
  // Creates one folder; fails when its parent is missing. An existing folder is no error.
  // Ok only once the parent is synced: what goes into a folder made is lost with it
  // in a power cut until its parent's entry for it is on the disk.
  Status CreateFolder(std::u16string_view path) const;
  // Creates a folder and every missing folder above it, each synced in its parent.
  Status CreateFolders(std::u16string_view path) const;

 private:
  friend class ReplacementBatch;
  friend class FolderHold;
  struct Place;
  struct RootHandle;
  // The root, opened once and shared by the copies of a device.
  Result<int> RootDescriptor() const;
  // Reaches an entry: its folder opened beneath the root, its name there. With
  // `makeFolders` the missing folders on the way are created.
  Result<Place> Reach(std::u16string_view path, bool makeFolders = false) const;
  // The entry's name in the folder reached (`prefix` below the root), its type, and
  // where it leads when it is a link.
  Result<Place> ReachLeaf(Place place, const std::string& prefix, const std::vector<std::string>& parts,
                          int root) const;
  // The entry itself (links inside the device followed), opened beneath the root.
  Result<int> OpenBeneath(const Place& place, int flags, mode_t mode = 0) const;
  // The entry opened for reading without blocking, refused unless a regular file; `st`
  // is what it is.
  Result<int> OpenReadable(const Place& place, struct stat& st) const;
  // Where a link found in `folder` leads, below the root, or OutsideDevice.
  Result<std::string> LinkTarget(int folder, const std::string& name, const std::string& spelled,
                                 const struct stat* known = nullptr) const;
  // Opens the file (created when missing) and truncates or appends (O_APPEND) the bytes.
  Status WriteInPlace(std::u16string_view path, int flag, std::string_view bytes) const;
  // The folder of an entry opened (O_PATH) and the entry's name in it as spelled on the
  // disk, with its own stat, never following the entry itself.
  struct Unfollowed;
  Result<Unfollowed> ReachUnfollowed(std::u16string_view path) const;
  // rename(2), keeping the cached names of both folders: 0 or the errno.
  int RenameNoted(const Place& source, const Place& target) const;

  std::filesystem::path root_;
  std::filesystem::path absoluteRoot_;   // the root as an absolute path, as given
  std::filesystem::path canonicalRoot_;  // the root with every link resolved
  std::filesystem::path ownExecutable_;
  std::shared_ptr<RootHandle> rootHandle_;
  // Shared by the copies of a device: they stand for the same folders.
  std::shared_ptr<FolderNames> names_ = std::make_shared<FolderNames>();
  std::shared_ptr<SyncedFiles> synced_ = std::make_shared<SyncedFiles>();
};

// Whether a name matches a wildcard pattern the way the device's enumeration does.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

}  // namespace platform
