// File operations of the device, on POSIX calls so that writes can be synced and
// replacements made by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device.h"
#include "platform/device_path.h"
#include "platform/file_io.h"
#include "platform/replacement_batch.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

using namespace file_io;

namespace {

// Writes what `fill` produces beside `target`, synced, and renames it over the target.
template <class Fill>
Status ReplaceThroughTemporary(const fs::path& target, mode_t mode, Fill fill) {
  const Result<fs::path> temp = WriteBeside(target, mode, fill);
  if (!temp.ok()) return temp.status();
  if (Rename(*temp, target) != 0) {
    const int err = errno;
    (void)Unlink(*temp);
    return Failure("cannot replace", target, err);
  }
  SyncFolder(target.parent_path());
  return Status::Ok();
}

// Opens (creating when missing) with the extra flag, O_TRUNC or O_APPEND, and writes.
Status WriteOpened(const fs::path& host, int flag, std::string_view bytes) {
  FileDescriptor fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flag, 0644));
  if (!fd.valid()) return Failure("cannot open", host, errno);
  if (!WriteAll(fd.get(), bytes) || fd.Close() != 0) return Failure("cannot write", host, errno);
  return Status::Ok();
}

// The host paths of a source and a target, both inside the device.
using HostPaths = std::pair<fs::path, fs::path>;
Result<HostPaths> ContainedHostPaths(const Device& device, std::u16string_view from, std::u16string_view to) {
  Result<fs::path> source = device.ContainedHostPath(from);
  if (!source.ok()) return source.status();
  Result<fs::path> target = device.ContainedHostPath(to);
  if (!target.ok()) return target.status();
  return HostPaths{std::move(source).value(), std::move(target).value()};
}

}  // namespace

Result<std::string> Device::ReadFile(std::u16string_view path) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  FileDescriptor fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Failure("cannot open", host, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure("cannot read", host, errno);
  if (S_ISDIR(st.st_mode)) return Failure("cannot read", host, EISDIR);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Fail(ErrorKind::ReadFailed, "cannot read " + host.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  return bytes;
}

Status Device::WriteFile(std::u16string_view path, std::string_view bytes) const {
  return WriteInPlace(path, O_TRUNC, bytes);
}

Status Device::WriteInPlace(std::u16string_view path, int flag, std::string_view bytes) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  Status status = WriteOpened(host, flag, bytes);
  names_->Changed(host.parent_path(), before, host.filename().string());
  return status;
}

Status Device::WriteFileAtomically(std::u16string_view path, std::string_view bytes) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  Status status = ReplaceThroughTemporary(host, ModeOf(host, 0644), [&](int fd, int& err) {
    if (WriteAll(fd, bytes)) return true;
    err = errno;
    return false;
  });
  names_->Changed(host.parent_path(), before, status.ok() ? host.filename().string() : std::string());
  return status;
}

Status Device::AppendToFile(std::u16string_view path, std::string_view bytes) const {
  return WriteInPlace(path, O_APPEND, bytes);
}

Status Device::DeleteFile(std::u16string_view path) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Failure("cannot delete", host, EISDIR);
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  if (Unlink(host) != 0) {
    const int err = errno;
    names_->Changed(host.parent_path(), before);
    return Failure("cannot delete", host, err);
  }
  names_->Changed(host.parent_path(), before, {}, host.filename().string());
  return Status::Ok();
}

Status Device::MoveFile(std::u16string_view from, std::u16string_view to) const {
  const Result<HostPaths> paths = ContainedHostPaths(*this, from, to);
  if (!paths.ok()) return paths.status();
  const auto& [source, target] = *paths;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return Failure("cannot move onto", target, EEXIST);
  if (::lstat(source.c_str(), &st) != 0) return Failure("cannot move", source, errno);
  if (const int err = RenameNoted(source, target); err != 0) return Failure("cannot move to", target, err);
  return Status::Ok();
}

Status Device::MoveFileReplacing(std::u16string_view from, std::u16string_view to) const {
  ReplacementBatch batch(*this);
  const Result<size_t> added = batch.Add(from, to, true);
  return added.ok() ? batch.Commit(*added) : added.status();
}

Status Device::RenameReplacing(std::u16string_view from, std::u16string_view to) const {
  const Result<HostPaths> paths = ContainedHostPaths(*this, from, to);
  if (!paths.ok()) return paths.status();
  const auto& [source, target] = *paths;
  if (const int err = RenameNoted(source, target); err != 0) return Failure("cannot move to", target, err);
  return Status::Ok();
}

int Device::RenameNoted(const fs::path& source, const fs::path& target) const {
  const fs::path from = source.parent_path(), to = target.parent_path();
  const FolderNames::Stamp beforeFrom = FolderNames::StampOf(from);
  const FolderNames::Stamp beforeTo = from == to ? beforeFrom : FolderNames::StampOf(to);
  const int rc = Rename(source, target);
  const int err = errno;
  const std::string added = rc == 0 ? target.filename().string() : std::string();
  const std::string removed = rc == 0 ? source.filename().string() : std::string();
  if (from == to) {
    names_->Changed(to, beforeTo, added, removed);
  } else {
    names_->Changed(from, beforeFrom, {}, removed);
    names_->Changed(to, beforeTo, added);
  }
  return rc == 0 ? 0 : err;
}

Result<int> Device::CreateFileForWriting(std::u16string_view path) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  const int err = errno;
  names_->Changed(host.parent_path(), before, fd >= 0 ? host.filename().string() : std::string());
  if (fd < 0) return Failure("cannot create", host, err);
  return fd;
}

Status Device::SyncFile(std::u16string_view path) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  FileDescriptor fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Failure("cannot open", host, errno);
  if (Sync(fd.get()) != 0) return Failure("cannot sync", host, errno);
  return Status::Ok();
}

std::u16string Device::TemporaryPathBeside(std::u16string_view path) const {
  if (Result<fs::path> folder = ContainedHostPath(DevicePathParent(path)); folder.ok()) {
    const FolderNames::Stamp before = FolderNames::StampOf(*folder);
    RemoveStaleTemporariesOnce(*folder);
    names_->Changed(*folder, before);
  }
  return std::u16string(DevicePathParent(path)) + u"\\" + Widen(TemporaryName());
}

void Device::RemoveStaleTemporaries(std::u16string_view folder) const {
  if (Result<fs::path> host = ContainedHostPath(folder); host.ok()) {
    const FolderNames::Stamp before = FolderNames::StampOf(*host);
    RemoveStaleTemporariesIn(*host);
    names_->Changed(*host, before);
  }
}

bool Device::IsTemporaryName(std::u16string_view name) { return TemporaryOwner(Narrow(name)) > 0; }

Status Device::CopyFileReplacing(std::u16string_view from, std::u16string_view to) const {
  ReplacementBatch batch(*this);
  const Result<size_t> added = batch.Add(from, to, false);
  return added.ok() ? batch.Commit(*added) : added.status();
}

Result<std::int64_t> Device::FileLength(std::u16string_view path) const {
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return Failure("cannot open", host, errno);
  if (S_ISDIR(st.st_mode)) return Failure("cannot open", host, EISDIR);
  return static_cast<std::int64_t>(st.st_size);
}

bool Device::Exists(std::u16string_view path) const {
  const Result<fs::path> host = ContainedHostPath(path);
  std::error_code ec;
  return host.ok() && fs::exists(fs::symlink_status(*host, ec));
}

bool Device::IsFolder(std::u16string_view path) const {
  const Result<fs::path> host = ContainedHostPath(path);
  std::error_code ec;
  return host.ok() && fs::is_directory(*host, ec);
}

}  // namespace platform
