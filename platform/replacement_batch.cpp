/*
 * Replaces files in two steps. Add readies a source: synced where it lies when a rename can move
 * it, otherwise copied to a temporary file beside the target. Commit renames the readied file over
 * the target and notes the folder, and SyncFolders puts the noted folders on the disk. An entry is
 * open until Commit or Discard closes it, and the destructor discards what is still open. Paths
 * are kept as a folder index and a range in one shared string of leaves.
 */
#include "platform/replacement_batch.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/device_path.h"
#include "platform/device_place.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

using namespace file_io;

ReplacementBatch::~ReplacementBatch() {
  for (size_t i = 0; i < entries_.size(); ++i) Discard(i);
  (void)SyncFolders();  // a caller that relies on the folders synced them itself
}

// The folder text is the path less its leaf, so it keeps its last separator and Spelled can join
// the two as they are. Files added folder by folder match `folders_.back()` and skip the map.
// Positions are kept, not views, because `leaves_` may move as it grows.
ReplacementBatch::Path ReplacementBatch::Hold(std::u16string_view path) {
  const std::u16string_view leaf = DevicePathLeaf(path);
  const std::u16string_view folder = path.substr(0, path.size() - leaf.size());
  uint32_t index = 0;
  if (!folders_.empty() && folders_.back() == folder) {
    index = static_cast<uint32_t>(folders_.size() - 1);
  } else {
    const auto [at, added] = folderIndex_.try_emplace(std::u16string(folder), static_cast<uint32_t>(folders_.size()));
    if (added) folders_.emplace_back(folder);
    index = at->second;
  }
  Path held{index, static_cast<uint32_t>(leaves_.size()), static_cast<uint32_t>(leaf.size())};
  leaves_.append(leaf);
  return held;
}

ReplacementBatch::Path ReplacementBatch::HoldBeside(const Path& in, std::u16string_view leaf) {
  if (std::u16string_view(leaves_).substr(in.leaf, in.leafSize) == leaf) return in;
  Path held{in.folder, static_cast<uint32_t>(leaves_.size()), static_cast<uint32_t>(leaf.size())};
  leaves_.append(leaf);
  return held;
}

std::u16string ReplacementBatch::Spelled(const Path& path) const {
  const std::u16string& folder = folders_[path.folder];
  std::u16string out;
  out.reserve(folder.size() + path.leafSize);
  out.append(folder).append(std::u16string_view(leaves_).substr(path.leaf, path.leafSize));
  return out;
}

std::u16string ReplacementBatch::Target(size_t index) const { return Spelled(entries_.at(index).target); }

Result<size_t> ReplacementBatch::Add(std::u16string_view from, std::u16string_view to, bool move) {
  const Result<Device::Place> source = device_.Reach(from);
  if (!source.ok()) return source.error();
  const Result<Device::Place> target = device_.Reach(to);
  if (!target.ok()) return target.error();
  if (!source->folder.valid()) return Failure("cannot open", source->Host(), source->missing);
  if (!target->folder.valid()) return Failure("cannot create a file beside", target->Host(), target->missing);
  FileDescriptor in(-1);
  struct stat st {};
  if (Status opened = OpenStagedSource(source->folder.get(), source->leaf, source->Host(),
                                       move ? "cannot move" : "cannot copy", in, st);
      !opened.ok())
    return opened.error();
  // A regular file already at the target passes its mode on; otherwise the target's name decides,
  // not the source's mode.
  const mode_t fresh = NewFileMode(target->leaf);
  const mode_t mode = target->leafMode == 0 ? fresh : ModeAt(target->folder.get(), target->leaf, fresh);
  // Rename reaches only within one file system. A file of a second name (a hard link,
  // perhaps from outside the device) is copied: moved, the target would share its
  // content with that name, and its mode would change there too.
  struct stat folder {};
  if (move && (::fstat(target->folder.get(), &folder) != 0 || folder.st_dev != st.st_dev)) move = false;
  if (st.st_nlink > 1) move = false;
  Entry entry{{}, {}, move};
  // A file whose sync failed lost bytes, whatever a sync or a read says now; one synced
  // since its last change (the downloader syncs what arrived while it waited on the
  // link) is on the disk as it is.
  const SyncedFiles::Known known = device_.synced_->StateOf(st);
  if (known == SyncedFiles::Known::SyncFailed) return Failure(move ? "cannot move" : "cannot copy", source->Host(), EIO);
  if (move) {
    const bool modeKept = (st.st_mode & 07777) == mode;
    if (!modeKept && ::fchmod(in.get(), mode) != 0) return Failure("cannot write", source->Host(), errno);
    // The sync is skipped only when the mode stayed and the file is known to be synced unchanged.
    // Going from 0644 to 0755 asks for one even then, so that the new mode reaches the disk too.
    if (!modeKept || known != SyncedFiles::Known::SyncedUnchanged) {
      if (Sync(in.get()) != 0) {
        // Saved first, as the SyncFailed call may change errno.
        const int err = errno;
        device_.synced_->SyncFailed(st);
        return Failure("cannot write", source->Host(), err);
      }
      device_.synced_->SyncedUnnoted();
    }
    device_.synced_->Forget(st);  // it takes its target's place: no sync of it is asked again
  } else {
    Result<std::u16string> copy = CopyNoted(in.get(), to, mode);
    if (!copy.ok()) return copy.error();
    // The target is held first so that the copy, which lies in the same folder, can share its
    // folder index.
    entry.target = Hold(to);
    entry.source = HoldBeside(entry.target, DevicePathLeaf(*copy));
  }
  if (move) {
    entry.source = Hold(from);
    const Path target = Hold(to);
    // The target's leaf is most often the source's own: held once.
    entry.target = target;
    if (std::u16string_view(leaves_).substr(target.leaf, target.leafSize) ==
        std::u16string_view(leaves_).substr(entry.source.leaf, entry.source.leafSize)) {
      // The target's leaf was appended last, so cutting the string back drops nothing else. With
      // "a.cab" held at 0 and again at 5, the length returns to 5 and both paths start at 0.
      leaves_.resize(target.leaf);
      entry.target.leaf = entry.source.leaf;
    }
  }
  entries_.push_back(entry);
  return entries_.size() - 1;
}

Status ReplacementBatch::Commit(size_t index) {
  Entry& entry = entries_.at(index);
  const std::u16string targetPath = Spelled(entry.target);
  if (!entry.open) return Status::Fail(ErrorKind::Invalid, "already committed: " + Narrow(targetPath));
  // Closed before the steps that may fail: another Commit of this index is refused, and Discard
  // and the destructor pass over it.
  entry.open = false;
  Result<Device::Place> target = device_.Reach(targetPath);
  if (!target.ok()) return target.error();
  if (!target->folder.valid()) return Failure("cannot replace", target->Host(), target->missing);
  // `moved` is tested first because asking FirstSweepOf uses up the folder's one yes. A copy had
  // its sweep in WriteBeside, during Add.
  if (entry.moved && FirstSweepOf(target->hostFolder.string())) {
    // What killed runs left beside the target goes, as with a copy.
    const FolderNames::Stamp before = FolderNames::StampOf(target->folder.get());
    RemoveStaleTemporariesIn(target->folder.get());
    device_.names_->Changed(target->folder.get(), before);
  }
  Result<Device::Place> source = device_.Reach(Spelled(entry.source));
  if (!source.ok()) return source.error();
  if (!source->folder.valid()) return Failure("cannot move", source->Host(), source->missing);
  int err = device_.RenameNoted(*source, *target);
  if (err == EXDEV && entry.moved) {
    // One file system mounted at two places: rename cannot reach across, a copy can,
    // and the source stays.
    FileDescriptor in(-1);
    struct stat st {};
    if (Status opened = OpenStagedSource(source->folder.get(), source->leaf, source->Host(), "cannot move", in, st);
        !opened.ok())
      return opened;
    Result<std::u16string> copy = CopyNoted(in.get(), targetPath, st.st_mode & 07777);
    if (!copy.ok()) return copy.error();
    entry.source = HoldBeside(entry.target, DevicePathLeaf(*copy));
    // From here the entry stands for the copy, so the failure branch below may remove it. While
    // `moved` is true the source is the caller's own file and must stay.
    entry.moved = false;
    source = device_.Reach(*copy);
    if (!source.ok()) return source.error();
    err = source->folder.valid() ? device_.RenameNoted(*source, *target) : source->missing;
  }
  if (err != 0) {
    if (!entry.moved && source.ok() && source->folder.valid()) (void)UnlinkAt(source->folder.get(), source->leaf);
    return Failure(entry.moved ? "cannot move to" : "cannot replace", target->Host(), err);
  }
  // Noted instead of synced here, so a hundred commits into one folder cost one sync. Until
  // SyncFolders succeeds, a power cut may undo the rename.
  foldersToSync_.insert(CanonicalDevicePath(DevicePathParent(targetPath)));
  return Status::Ok();
}

void ReplacementBatch::Discard(size_t index) {
  Entry& entry = entries_.at(index);
  if (!entry.open) return;
  entry.open = false;
  // The rename has not happened, so the file still lies at its source path.
  if (entry.moved) return;
  const Result<Device::Place> copy = device_.Reach(Spelled(entry.source));
  if (!copy.ok() || !copy->folder.valid()) return;
  const FolderNames::Stamp before = FolderNames::StampOf(copy->folder.get());
  (void)UnlinkAt(copy->folder.get(), copy->leaf);
  device_.names_->Changed(copy->folder.get(), before, {}, copy->leaf);
}

// `to` only chooses the folder; the target itself is left alone. Copying starts at the current
// position of `in`, so nothing may have been read from it yet.
Result<std::u16string> ReplacementBatch::CopyNoted(int in, std::u16string_view to, mode_t mode) {
  const Result<Device::Place> target = device_.Reach(to);
  if (!target.ok()) return target.error();
  if (!target->folder.valid()) return Failure("cannot create a file beside", target->Host(), target->missing);
  const int folder = target->folder.get();
  const FolderNames::Stamp before = FolderNames::StampOf(folder);
  Result<std::string> copy =
      WriteBeside(folder, target->Host(), mode, [in](int out, int& err) { return CopyAll(in, out, err); });
  // Told even when the copy failed, since the sweep or the temporary file's coming and going may
  // have changed the folder's time.
  device_.names_->Changed(folder, before);
  if (!copy.ok()) return copy.error();
  return std::u16string(DevicePathParent(to)) + u"\\" + Widen(*copy);
}

Status ReplacementBatch::SyncFolders() {
  Status first;
  for (const std::u16string& folder : foldersToSync_) {
    const Status synced = device_.SyncFolder(folder);
    // A failure does not stop the rest, and the first error is the one returned. The list is
    // emptied either way, so a second call returns Ok without trying again.
    if (!synced.ok() && first.ok()) first = synced;
  }
  foldersToSync_.clear();
  return first;
}

}  // namespace platform
