// File operations of the device, on POSIX calls so that writes can be synced and
// replacements made by rename. Each works on an entry reached through Reach: by name
// in its folder held open, or opened beneath the root in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crash_seam.h"
#include "platform/device.h"
#include "platform/device_path.h"
#include "platform/device_place.h"
#include "platform/folder_hold.h"
#include "platform/file_io.h"
#include "platform/replacement_batch.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

using namespace file_io;

namespace {

// The folder of an entry must exist for it to be made or removed.
Status FolderExists(const auto& place, const char* what) {
  // place.missing is the errno that explains why the folder could not be opened, so the caller
  // sees the real cause and not a general "not found".
  if (place.folder.valid()) return Status::Ok();
  return Failure(what, place.Host(), place.missing);
}

// Where a file is about to be made: its folder, open, its host path for messages, and
// the folder's stamp from before the change, for the cache of names.
struct NewEntry {
  // Borrowed from the Place it was prepared from, which goes on holding the folder open. A
  // NewEntry must therefore not outlive that Place, nor close this descriptor.
  int folderFd;
  fs::path host;
  FolderNames::Stamp before;
};

// Takes the whole Result so that a failed Reach and a missing folder leave by the same error path.
// The parameter is a template because Place is private to Device and a free function cannot name
// it.
Result<NewEntry> PrepareNewEntry(const auto& place, const char* what) {
  if (!place.ok()) return place.error();
  if (Status folder = FolderExists(*place, what); !folder.ok()) return folder.error();
  const int folderFd = place->folder.get();
  // The stamp is read here, before the caller makes anything, because making an entry changes the
  // folder's own modification time.
  return NewEntry{folderFd, place->Host(), FolderNames::StampOf(folderFd)};
}

// Both ends of a move reached, each in a folder that exists.
Status BothEndsInFolders(const auto& source, const auto& target) {
  // The source is checked before the target at each step, so when both ends are bad the message
  // names the source.
  if (!source.ok()) return source.error();
  if (!target.ok()) return target.error();
  if (Status folder = FolderExists(*source, "cannot move"); !folder.ok()) return folder.error();
  return FolderExists(*target, "cannot move to");
}

}  // namespace

// Gathers the blocks into one string. The size callback runs only after the cap check, so the
// reservation is never larger than the cap, and a read that fails midway drops what was gathered
// and returns just the error.
Result<std::string> Device::ReadFile(std::u16string_view path, std::int64_t cap) const {
  std::string bytes;
  const Status read = ReadFileInBlocks(
      path, [&](std::string_view block) { bytes.append(block); }, cap,
      [&](std::int64_t size) { bytes.reserve(static_cast<size_t>(size)); });
  if (!read.ok()) return read.error();
  return bytes;
}

// Type and size come from the descriptor and not from a second look at the name, so `st` describes
// the very file that will be read. On success the caller owns the descriptor returned.
Result<int> Device::OpenReadable(const Place& place, struct stat& st) const {
  // Non-blocking, so that a FIFO opens at once and is refused below, never waited on.
  Result<int> opened = OpenBeneath(place, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return opened.error();
  FileDescriptor fd(*opened);
  if (::fstat(fd.get(), &st) != 0) return Failure("cannot read", place.Host(), errno);
  if (Status odd = RefuseOddFile(st, place.Host(), false); !odd.ok()) return odd.error();
  return fd.Take();
}

Result<int> Device::OpenForReading(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  // Filled because OpenReadable needs somewhere to put it. No cap applies on this route: a caller
  // that cares about the size must stat the descriptor itself.
  struct stat st {};
  return OpenReadable(*place, st);
}

// The cap is enforced twice: on the size the file reports and on the bytes that really arrive.
// When the second check fails, `take` has already been given the earlier blocks, so a caller must
// discard them on an error.
Status Device::ReadFileInBlocks(std::u16string_view path, const std::function<void(std::string_view)>& take,
                                std::int64_t cap, const std::function<void(std::int64_t)>& sized) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  const fs::path host = place->Host();
  struct stat st {};
  Result<int> opened = OpenReadable(*place, st);
  if (!opened.ok()) return opened.error();
  FileDescriptor fd(*opened);
  const std::string tooLarge = "refused " + host.string() + ": it is larger than " + DescribeByteCount(cap);
  // A file of exactly `cap` bytes is accepted. The refusal comes before `sized` and `take` are
  // called, so neither hears of a file that is too large from the start.
  if (st.st_size > cap) return Status::Fail(ErrorKind::Io, tooLarge);
  if (sized) sized(static_cast<std::int64_t>(st.st_size));
  std::int64_t total = 0;
  // One buffer is reused for every read, so the view given to `take` is good only during that call
  // and must be copied to be kept.
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Fail(ErrorKind::ReadFailed, "cannot read " + host.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the cap all the same.
    total += n;
    // Checked before the block is handed over. With a cap of 100000, a file that reported 90000
    // bytes and then grew to 140000 gives a first block of 65536, which is passed on; a second
    // full block brings the total to 131072 and is refused.
    if (total > cap) return Status::Fail(ErrorKind::Io, tooLarge);
    take(std::string_view(block, static_cast<size_t>(n)));
  }
  return Status::Ok();
}

Status Device::WriteFile(std::u16string_view path, std::string_view bytes) const {
  return WriteInPlace(path, O_TRUNC, bytes);
}

// Shared by WriteFile and AppendToFile, which differ only in `flag`. Just the O_APPEND bit reaches
// the open; O_TRUNC is acted on later by hand. The bytes go straight into the target, so a failure
// midway leaves it partly written, unlike WriteFileAtomically.
Status Device::WriteInPlace(std::u16string_view path, int flag, std::string_view bytes) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  if (Status folder = FolderExists(*place, "cannot open"); !folder.ok()) return folder.error();
  const fs::path host = place->Host();
  const FolderNames::Stamp before = FolderNames::StampOf(place->folder.get());
  // Truncated only once it is known to be a regular file of one name: O_TRUNC at the
  // open would empty a FIFO's writer or a hard link's other name first.
  Result<int> opened = OpenBeneath(*place, O_WRONLY | O_CREAT | O_NONBLOCK | (flag & O_APPEND), 0644);
  // Reported whether or not the open succeeded, with the name only when there is an entry to speak
  // of. The stamp had to be taken before the open, since O_CREAT may change the folder.
  names_->Changed(place->folder.get(), before, opened.ok() ? place->leaf : std::string());
  if (!opened.ok()) return opened.error();
  NoteEntryMade(place->folder.get(), place->leaf);
  FileDescriptor fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure("cannot write", host, errno);
  if (Status odd = RefuseOddFile(st, host, true); !odd.ok()) return odd.error();
  // Done before the content changes, so that a write which fails halfway has also been reported to
  // the record SyncFile consults.
  synced_->Forget(st);
  if ((flag & O_TRUNC) != 0 && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
    return Failure("cannot write", host, errno);
  // close can report a write error that was held back until then, so its result counts as part of
  // the write. It is not reached when WriteAll fails, which keeps the errno of the write.
  if (!WriteAll(fd.get(), bytes) || fd.Close() != 0) return Failure("cannot write", host, errno);
  return Status::Ok();
}

// The steps must stay in this order: fill the temporary file, set its time, rename it over the
// target, sync the folder. Until the rename, nothing has touched the target, so an earlier failure
// leaves the old content in place.
Status Device::WriteFileAtomically(std::u16string_view path, std::string_view bytes,
                                   std::optional<std::time_t> modified) const {
  const Result<Place> place = Reach(path);
  const Result<NewEntry> entry = PrepareNewEntry(place, "cannot create a file beside");
  if (!entry.ok()) return entry.error();
  const auto& [folderFd, host, before] = *entry;
  // The callback fills the temporary file and reports a failure through `err`, saved at once
  // because later calls may overwrite errno. On success `temp` is a name in the same folder, which
  // keeps the rename within one file system.
  const Result<std::string> temp =
      WriteBeside(folderFd, host, ModeAt(folderFd, place->leaf, 0644), [&](int fd, int& err) {
        if (!WriteAll(fd, bytes)) {
          err = errno;
          return false;
        }
        if (!modified) return true;
        // The first entry is the access time, left alone by UTIME_OMIT; the second is the
        // modification time, in whole seconds. It is set after the bytes are written because a
        // write would move it to the present.
        const timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
        if (futimens(fd, times) == 0) return true;
        err = errno;
        return false;
      });
  // Stands only when the temporary file could not be made; both branches below replace it.
  Status status = temp.error();
  if (temp.ok()) {
    if (RenameAt(folderFd, *temp, folderFd, place->leaf) != 0) {
      // Saved before the temporary file is unlinked, since that call may set errno itself and hide
      // why the rename failed.
      const int err = errno;
      (void)UnlinkAt(folderFd, *temp);
      status = Failure("cannot replace", host, err);
    } else {
      // In place but perhaps not on the disk: whatever would rely on it must not.
      status = file_io::SyncFolder(folderFd, place->hostFolder);
    }
  }
  names_->Changed(folderFd, before, temp.ok() ? place->leaf : std::string());
  return status;
}

Status Device::AppendToFile(std::u16string_view path, std::string_view bytes) const {
  return WriteInPlace(path, O_APPEND, bytes);
}

Status Device::DeleteFile(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  const fs::path host = place->Host();
  // An empty leaf leaves no name to unlink, as for the root, so it is answered as a folder.
  if (place->leaf.empty()) return Failure("cannot delete", host, EISDIR);
  if (Status folder = FolderExists(*place, "cannot delete"); !folder.ok()) return folder.error();
  const int folderFd = place->folder.get();
  struct stat st {};
  // Looks at the entry without following it, so a link to a folder is not taken for one. A failed
  // stat is not reported here: the unlink below meets the same problem and supplies the errno.
  if (::fstatat(folderFd, place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return Failure("cannot delete", host, EISDIR);
  const FolderNames::Stamp before = FolderNames::StampOf(folderFd);
  if (UnlinkAt(folderFd, place->leaf) != 0) {
    const int err = errno;
    names_->Changed(folderFd, before);
    return Failure("cannot delete", host, err);
  }
  // Passes the removed name in the fourth argument; the third, for an added name, stays empty.
  names_->Changed(folderFd, before, {}, place->leaf);
  return Status::Ok();
}

Status Device::MoveFile(std::u16string_view from, std::u16string_view to) const {
  const Result<Place> source = Reach(from);
  const Result<Place> target = Reach(to);
  if (Status ends = BothEndsInFolders(source, target); !ends.ok()) return ends.error();
  struct stat st {};
  // The target is looked at first, so an occupied target gives EEXIST even when the source is
  // missing as well. A link counts as occupying the name wherever it leads.
  if (::fstatat(target->folder.get(), target->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return Failure("cannot move onto", target->Host(), EEXIST);
  if (::fstatat(source->folder.get(), source->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Failure("cannot move", source->Host(), errno);
  if (const int err = RenameNoted(*source, *target); err != 0) return Failure("cannot move to", target->Host(), err);
  return Status::Ok();
}

Status Device::LinkFile(std::u16string_view from, std::u16string_view to) const {
  const Result<Place> source = Reach(from);
  const Result<Place> target = Reach(to);
  if (Status ends = BothEndsInFolders(source, target); !ends.ok()) return ends.error();
  struct stat st {};
  if (::fstatat(source->folder.get(), source->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Failure("cannot link", source->Host(), errno);
  // A folder gets EISDIR, and anything else that is not a regular file, a link included, gets
  // EINVAL.
  if (!S_ISREG(st.st_mode)) return Failure("cannot link", source->Host(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const FolderNames::Stamp before = FolderNames::StampOf(target->folder.get());
  // No look at the target is needed beforehand, because link(2) never replaces: it fails with
  // EEXIST by itself when the name is taken.
  const int rc = LinkAt(source->folder.get(), source->leaf, target->folder.get(), target->leaf);
  // Kept at once, as the cache update that follows may change errno. It is read only when rc is
  // not 0.
  const int err = errno;
  names_->Changed(target->folder.get(), before, rc == 0 ? target->leaf : std::string());
  if (rc != 0) return Failure("cannot link to", target->Host(), err);
  return Status::Ok();
}

bool Device::SameFile(std::u16string_view a, std::u16string_view b) const {
  struct stat sa {}, sb {};
  for (auto [path, st] : {std::pair{a, &sa}, std::pair{b, &sb}}) {
    const Result<Place> place = Reach(path);
    if (!place.ok() || !place->folder.valid()) return false;
    if (::fstatat(place->folder.get(), place->leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  // An inode number is unique only within its file system, so the device number must match too.
  // Two hard links to one file agree in both; a copy with equal bytes does not.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A batch of one. The last argument of Add marks a move; CopyFileReplacing passes false there and
// is otherwise the same. What Add returns selects the entry that Commit finishes.
Status Device::MoveFileReplacing(std::u16string_view from, std::u16string_view to) const {
  ReplacementBatch batch(*this);
  const Result<size_t> added = batch.Add(from, to, true);
  return added.ok() ? batch.Commit(*added) : added.error();
}

// Differs from MoveFile in making no check of the target: rename(2) takes its place in one step.
Status Device::RenameReplacing(std::u16string_view from, std::u16string_view to) const {
  const Result<Place> source = Reach(from);
  const Result<Place> target = Reach(to);
  if (Status ends = BothEndsInFolders(source, target); !ends.ok()) return ends.error();
  if (const int err = RenameNoted(*source, *target); err != 0) return Failure("cannot move to", target->Host(), err);
  return Status::Ok();
}

// Used by MoveFile and RenameReplacing, which have already made sure that both folders are open.
// It works out whether one folder or two are affected, renames, then tells the cache of names and,
// where needed, the held folders.
int Device::RenameNoted(const Place& source, const Place& target) const {
  const int from = source.folder.get(), to = target.folder.get();
  // One fstat of each folder tells whether they are one and gives its time before.
  struct stat a {}, b {};
  const bool fromKnown = ::fstat(from, &a) == 0;
  const bool toKnown = from == to ? fromKnown : ::fstat(to, &b) == 0;
  if (from == to) b = a;
  // Two different descriptors may stand for one folder, so device and inode decide. For example,
  // descriptors 7 and 9 both opened on the same folder differ as numbers but give the same pair
  // here.
  const bool sameFolder = fromKnown && toKnown && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  const FolderNames::Stamp beforeFrom{fromKnown, a.st_mtim};
  const FolderNames::Stamp beforeTo = sameFolder ? beforeFrom : FolderNames::Stamp{toKnown, b.st_mtim};
  const int rc = RenameAt(from, source.leaf, to, target.leaf);
  // Saved because the calls below may change errno, while the caller is to receive the reason the
  // rename failed.
  const int err = errno;
  // A folder or a link renamed may be one that a held path goes through.
  const auto onlyFiles = [](mode_t mode) { return mode == 0 || S_ISREG(mode); };
  // Replacing one regular file by another keeps held paths good, and so does a target mode of 0.
  // Renaming a folder, or renaming a file over a link, retires the hold.
  if (rc == 0 && !(S_ISREG(source.leafMode) && onlyFiles(target.leafMode))) {
    if (FolderHold* hold = FolderHold::For(names_.get())) hold->Retire();
  }
  // Both names stay empty after a failed rename, so the cache hears that the folders may have
  // changed but not that any name came or went.
  const std::string added = rc == 0 ? target.leaf : std::string();
  const std::string removed = rc == 0 ? source.leaf : std::string();
  // Within one folder the rename is a single change with a single earlier stamp, so both names go
  // in one call. Across two folders each has its own stamp and hears only of its own side.
  if (sameFolder) {
    names_->Changed(to, beforeTo, added, removed);
  } else {
    names_->Changed(from, beforeFrom, {}, removed);
    names_->Changed(to, beforeTo, added);
  }
  return rc == 0 ? 0 : err;
}

Result<int> Device::CreateFileForWriting(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  const Result<NewEntry> entry = PrepareNewEntry(place, "cannot create");
  if (!entry.ok()) return entry.error();
  const auto& [folderFd, host, before] = *entry;
  // O_TRUNC is left out on purpose of order: the file is emptied only after the checks below.
  // O_NOFOLLOW refuses a link as the last name, and O_NONBLOCK stops a FIFO without a reader from
  // holding up the open.
  FileDescriptor fd(
      CreateAt(folderFd, place->leaf, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  const int err = errno;
  names_->Changed(folderFd, before, fd.valid() ? place->leaf : std::string());
  // ENXIO is what a non-blocking open for writing gives for a FIFO that nobody reads. The entry is
  // then examined by name, so that the error can say what it is; if that finds nothing odd, the
  // plain errno is reported below.
  if (!fd.valid() && err == ENXIO) {
    struct stat st {};
    if (::fstatat(folderFd, place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (Status odd = RefuseOddFile(st, host, true); !odd.ok()) return odd.error();
    }
  }
  if (!fd.valid()) return Failure("cannot create", host, err);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure("cannot create", host, errno);
  // Must come before the truncation, which would otherwise empty a file that has a second name
  // elsewhere.
  if (Status odd = RefuseOddFile(st, host, true); !odd.ok()) return odd.error();
  synced_->Forget(st);
  // An empty file is left as it is: ext4 flushes a file truncated to nothing when it is
  // closed (its guard for programs that replace a file in place), one disk write a file.
  if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return Failure("cannot create", host, errno);
  return fd.Take();
}

// Existing content is left as it is, for the file serves only to be locked. A second name is no
// reason to refuse it here, hence the false given to RefuseOddFile where the writing methods give
// true.
Result<int> Device::OpenLockFile(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  if (Status folder = FolderExists(*place, "cannot open"); !folder.ok()) return folder.error();
  const int folderFd = place->folder.get();
  const FolderNames::Stamp before = FolderNames::StampOf(folderFd);
  FileDescriptor fd(
      CreateAt(folderFd, place->leaf, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  const int err = errno;
  names_->Changed(folderFd, before, fd.valid() ? place->leaf : std::string());
  if (!fd.valid()) return Failure("cannot open the device lock", place->Host(), err);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure("cannot open the device lock", place->Host(), errno);
  if (Status odd = RefuseOddFile(st, place->Host(), false); !odd.ok()) return odd.error();
  return fd.Take();
}

Status Device::SyncFile(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  if (Status folder = FolderExists(*place, "cannot open"); !folder.ok()) return folder.error();
  const fs::path host = place->Host();
  FileDescriptor fd(::openat(place->folder.get(), place->leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Failure("cannot open", host, errno);
  // Read before the stat and the sync, so the record made at the end is dated from before the
  // flush began and not from after it.
  const std::uint64_t generation = synced_->Generation();
  struct stat st {};
  // A file that cannot be examined is still synced; it has no known state, and Synced then
  // receives a null stat.
  const bool known = ::fstat(fd.get(), &st) == 0;
  const SyncedFiles::Known state = known ? synced_->StateOf(st) : SyncedFiles::Known::Nothing;
  if (state == SyncedFiles::Known::SyncedUnchanged) return Status::Ok();
  // A failed sync stays failed. On Linux a second fsync may succeed although the pages that could
  // not be written were dropped, so trying again could report data as stored that is not.
  if (state == SyncedFiles::Known::SyncFailed) return Failure("cannot sync", host, EIO);
  if (Sync(fd.get()) != 0) {
    const int err = errno;
    if (known) synced_->SyncFailed(st);
    return Failure("cannot sync", host, err);
  }
  synced_->Synced(known ? &st : nullptr, generation);
  return Status::Ok();
}

Status Device::SyncFolder(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  const Result<int> opened = OpenBeneath(*place, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return opened.error();
  const FileDescriptor fd(*opened);
  // The qualifier is needed: inside the class the plain name finds this method and hides the
  // helper.
  return file_io::SyncFolder(fd.get(), place->Host());
}

// Only a name is made, not a file. It is returned even when the folder cannot be reached, so the
// caller learns of that when it creates the file. FirstSweepOf is asked last, after the folder is
// known to be open, and decides whether leftovers are cleared on this call.
std::u16string Device::TemporaryPathBeside(std::u16string_view path) const {
  if (Result<Place> folder = Reach(path);
      folder.ok() && folder->folder.valid() && FirstSweepOf(folder->hostFolder.string())) {
    const FolderNames::Stamp before = FolderNames::StampOf(folder->folder.get());
    RemoveStaleTemporariesIn(folder->folder.get());
    names_->Changed(folder->folder.get(), before);
  }
  return std::u16string(DevicePathParent(path)) + u"\\" + Widen(TemporaryName());
}

// Best effort: a folder that cannot be reached or opened is passed over in silence, so callers
// cannot tell whether anything was removed.
void Device::RemoveStaleTemporaries(std::u16string_view folder) const {
  const Result<Place> place = Reach(folder);
  if (!place.ok()) return;
  const Result<int> opened = OpenBeneath(*place, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return;
  const FileDescriptor fd(*opened);
  const FolderNames::Stamp before = FolderNames::StampOf(fd.get());
  RemoveStaleTemporariesIn(fd.get());
  // No names are given, since the sweep may remove several; the cache gets only the folder and its
  // earlier stamp.
  names_->Changed(fd.get(), before);
}

bool Device::IsTemporaryName(std::u16string_view name) { return TemporaryOwner(Narrow(name)) > 0; }

Status Device::CopyFileReplacing(std::u16string_view from, std::u16string_view to) const {
  ReplacementBatch batch(*this);
  const Result<size_t> added = batch.Add(from, to, false);
  return added.ok() ? batch.Commit(*added) : added.error();
}

Result<std::int64_t> Device::FileLength(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return place.error();
  // O_PATH reaches the file without opening its content, so no read permission on it is needed and
  // a FIFO cannot block.
  Result<int> opened = OpenBeneath(*place, O_PATH);
  if (!opened.ok()) return opened.error();
  const FileDescriptor fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure("cannot open", place->Host(), errno);
  if (S_ISDIR(st.st_mode)) return Failure("cannot open", place->Host(), EISDIR);
  return static_cast<std::int64_t>(st.st_size);
}

bool Device::Exists(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return false;
  // With no leaf the path stands for the folder reached itself, so there is no name to look up.
  if (place->leaf.empty()) return place->folder.valid();
  struct stat st {};
  // The entry itself is examined, so a link counts as existing whatever it leads to.
  return place->folder.valid() &&
         ::fstatat(place->folder.get(), place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Device::IsFolder(std::u16string_view path) const {
  const Result<Place> place = Reach(path);
  if (!place.ok()) return false;
  // O_DIRECTORY makes the open fail for anything but a folder, so opening is the whole test. Every
  // failure, an unreachable path included, reads as false.
  const Result<int> opened = OpenBeneath(*place, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return false;
  ::close(*opened);
  return true;
}

// What ReachUnfollowed found. `name`, `entry` and `exists` are meaningful only while `folder` is
// valid; `host` is filled in either way, for messages.
struct Device::Unfollowed {
  FileDescriptor folder{-1};  // invalid when the entry's folder does not exist
  std::string name;
  struct stat entry {};
  bool exists = false;
  fs::path host;
};

Result<Device::Unfollowed> Device::ReachUnfollowed(std::u16string_view path) const {
  const std::u16string_view leaf = DevicePathLeaf(path);
  // These leaves name no entry within a parent folder. Refusing them also keeps RemoveEntry from
  // being applied to a folder by way of "." or "..".
  if (leaf.empty() || leaf == u"." || leaf == u"..") return Failure("cannot reach", root_ / Narrow(path), EINVAL);
  // Only the parent goes through Reach, which follows links on the way; the last name is then
  // looked up by itself, so that a link there is seen as a link.
  const Result<Place> parent = Reach(DevicePathParent(path));
  if (!parent.ok()) return parent.error();
  Unfollowed entry;
  entry.host = parent->Host() / Narrow(leaf);
  const Result<int> opened = OpenBeneath(*parent, O_PATH | O_DIRECTORY);
  if (!opened.ok()) {
    // A missing parent means the entry is missing too, which is an answer and not an error:
    // KindOfEntry gives Missing and RemoveEntry succeeds. Other failures, such as a way that leads
    // out of the device, are passed on.
    if (opened.kind() == ErrorKind::NotFound) return entry;
    return opened.error();
  }
  entry.folder.Reset(*opened);
  // Yields the spelling on the disk and fills in the stat of the match. Asked for `readme.TXT`
  // where the folder holds `README.txt`, it gives the latter, which the calls by name need.
  entry.name = names_->Resolve(entry.folder.get(), Narrow(leaf), &entry.entry);
  // A real entry has type bits in its mode, so a mode still 0 means that no match was found.
  entry.exists = entry.entry.st_mode != 0;
  entry.host = parent->Host() / entry.name;
  return entry;
}

Result<EntryKind> Device::KindOfEntry(std::u16string_view path) const {
  const Result<Unfollowed> entry = ReachUnfollowed(path);
  if (!entry.ok()) return entry.error();
  if (!entry->exists) return EntryKind::Missing;
  const mode_t mode = entry->entry.st_mode;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

namespace {

// Removes `name` in `folder` and, for a folder, everything below it; nothing is
// followed. 0 or the errno.
int RemoveBelow(int folder, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // An entry that vanished in the meantime counts as removed. A link ends here as well, being no
  // folder to lstat, so what it leads to is untouched.
  if (!S_ISDIR(st.st_mode)) return UnlinkAt(folder, name) == 0 || errno == ENOENT ? 0 : errno;
  // Bounds the recursion and the descriptors held open. The entry asked for is depth 0, so a
  // folder at depth 64 is still emptied and one at 65 gives ELOOP.
  if (depth > 64) return ELOOP;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // All names are collected before the first removal, because POSIX leaves open what readdir
  // returns for entries changed while the folder is being read.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    const std::string found = item->d_name;
    if (found != "." && found != "..") names.push_back(found);
  }
  // Keeps the first failure while the other entries are still tried. If the second of three cannot
  // be removed, the third goes all the same and the second's errno is returned.
  int err = 0;
  for (const std::string& inner : names)
    if (const int failed = RemoveBelow(::dirfd(dir), inner, depth + 1); failed != 0 && err == 0) err = failed;
  ::closedir(dir);
  // Returning here gives the original cause; removing the folder now would only fail with
  // ENOTEMPTY.
  if (err != 0) return err;
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Status Device::RemoveEntry(std::u16string_view path) const {
  const Result<Unfollowed> entry = ReachUnfollowed(path);
  if (!entry.ok()) return entry.error();
  if (!entry->exists) return Status::Ok();
  const int folder = entry->folder.get();
  const FolderNames::Stamp before = FolderNames::StampOf(folder);
  // A failure can come after part of the tree has gone. So the cache is told, and for anything but
  // a regular file the hold retired, before the result is examined; the name is reported as
  // removed only when the whole entry went.
  const int err = RemoveBelow(folder, entry->name, 0);
  names_->Changed(folder, before, {}, err == 0 ? entry->name : std::string());
  // A folder or a link removed may be one that a held path goes through.
  if (!S_ISREG(entry->entry.st_mode))
    if (FolderHold* hold = FolderHold::For(names_.get())) hold->Retire();
  if (err != 0) return Failure("cannot remove", entry->host, err);
  return Status::Ok();
}

}  // namespace platform
