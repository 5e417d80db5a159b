#include "platform/replacement_batch.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace platform {

using namespace file_io;

ReplacementBatch::~ReplacementBatch() {
  for (size_t i = 0; i < entries_.size(); ++i) Discard(i);
  SyncFolders();
}

Result<size_t> ReplacementBatch::Add(std::u16string_view from, std::u16string_view to, bool move) {
  Result<fs::path> source = device_.ContainedHostPath(from);
  if (!source.ok()) return source.status();
  Result<fs::path> target = device_.ContainedHostPath(to);
  if (!target.ok()) return target.status();
  FileDescriptor in(-1);
  struct stat st {};
  if (Status opened = OpenStagedSource(*source, move ? "cannot move" : "cannot copy", in, st); !opened.ok())
    return opened;
  const mode_t mode = ModeOf(*target, NewFileMode(*target));
  // Rename reaches only within one file system.
  struct stat folder {};
  if (move && (::stat(target->parent_path().c_str(), &folder) != 0 || folder.st_dev != st.st_dev)) move = false;
  Entry entry{*source, *target, move};
  if (move) {
    if (::fchmod(in.get(), mode) != 0 || Sync(in.get()) != 0) return Failure("cannot write", *source, errno);
  } else {
    Result<fs::path> copy = CopyNoted(in.get(), *target, mode);
    if (!copy.ok()) return copy.status();
    entry.source = std::move(copy).value();
  }
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

Status ReplacementBatch::Commit(size_t index) {
  Entry& entry = entries_.at(index);
  if (!entry.open) return Status::Fail(ErrorKind::Invalid, "already committed: " + entry.target.string());
  entry.open = false;
  if (entry.moved) {
    // What killed runs left beside the target goes, as with a copy.
    const FolderNames::Stamp before = FolderNames::StampOf(entry.target.parent_path());
    RemoveStaleTemporariesOnce(entry.target.parent_path());
    device_.names_->Changed(entry.target.parent_path(), before);
  }
  int err = device_.RenameNoted(entry.source, entry.target);
  if (err == EXDEV && entry.moved) {
    // One file system mounted at two places: rename cannot reach across, a copy can,
    // and the source stays.
    FileDescriptor in(-1);
    struct stat st {};
    if (Status opened = OpenStagedSource(entry.source, "cannot move", in, st); !opened.ok()) return opened;
    Result<fs::path> copy = CopyNoted(in.get(), entry.target, st.st_mode & 07777);
    if (!copy.ok()) return copy.status();
    entry.source = std::move(copy).value();
    entry.moved = false;
    err = device_.RenameNoted(entry.source, entry.target);
  }
  if (err != 0) {
    if (!entry.moved) (void)Unlink(entry.source);
    return Failure(entry.moved ? "cannot move to" : "cannot replace", entry.target, err);
  }
  foldersToSync_.insert(entry.target.parent_path());
  return Status::Ok();
}

void ReplacementBatch::Discard(size_t index) {
  Entry& entry = entries_.at(index);
  if (!entry.open) return;
  entry.open = false;
  if (!entry.moved) {
    const FolderNames::Stamp before = FolderNames::StampOf(entry.source.parent_path());
    (void)Unlink(entry.source);
    device_.names_->Changed(entry.source.parent_path(), before, {}, entry.source.filename().string());
  }
}

Result<fs::path> ReplacementBatch::CopyNoted(int in, const fs::path& target, mode_t mode) {
  const FolderNames::Stamp before = FolderNames::StampOf(target.parent_path());
  Result<fs::path> copy = WriteBeside(target, mode, [in](int out, int& err) { return CopyAll(in, out, err); });
  device_.names_->Changed(target.parent_path(), before);
  return copy;
}

void ReplacementBatch::SyncFolders() {
  for (const fs::path& folder : foldersToSync_) SyncFolder(folder);
  foldersToSync_.clear();
}

}  // namespace platform
