// File operations of the device, on POSIX calls so that writes can be synced and
// replacements made by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/crash_seam.h"
#include "platform/device.h"
#include "platform/device_path.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

Status Failure(const std::string& what, const fs::path& path, int err) {
  ErrorKind kind = ErrorKind::Io;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::NotFound;
  if (err == EEXIST) kind = ErrorKind::Exists;
  if (err == EISDIR) kind = ErrorKind::IsFolder;
  return Status::Fail(kind, what + " " + path.string() + ": " + std::strerror(err));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now so that a failing close is seen.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    CrashPoint();
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Sync(int fd) {
  CrashPoint();
  return ::fsync(fd);
}

int Rename(const fs::path& from, const fs::path& to) {
  CrashPoint();
  return ::rename(from.c_str(), to.c_str());
}

int Unlink(const fs::path& path) {
  CrashPoint();
  return ::unlink(path.c_str());
}

void SyncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) Sync(fd.get());
}

// Temporary files are named ".~upd-PID-N.tmp": short, so that a target name of any
// length has room beside it, and recognisable, so that what a run that was killed
// left behind can be told from everything else (its PID no longer runs).
constexpr std::string_view kTemporaryPrefix = ".~upd-";
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string TemporaryName() {
  static std::atomic<unsigned long> counter{0};
  return std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         std::string(kTemporarySuffix);
}

// The PID a temporary name carries, or 0 for any other name.
pid_t TemporaryOwner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end == name.data() || *end != '-') return 0;
  return pid;
}

// A process that was killed stays a zombie until its parent reaps it, and a program
// whose parent ended may wait long for that: a zombie no longer runs.
bool ProcessRuns(pid_t pid) {
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  char stat[512];
  const ssize_t n = fd.valid() ? ::read(fd.get(), stat, sizeof stat - 1) : -1;
  if (n <= 0) return true;
  const std::string_view text(stat, static_cast<size_t>(n));
  const size_t close = text.rfind(')');  // the program's name may hold anything, even ')'
  return close == std::string_view::npos || close + 2 >= text.size() ||
         (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

void RemoveStaleTemporariesIn(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t owner = TemporaryOwner(entry->d_name);
    if (owner > 0 && !ProcessRuns(owner)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) (void)Unlink(folder / name);
}

// The first replacement in a folder during a run clears what killed runs left there;
// later ones need not look again.
void RemoveStaleTemporariesOnce(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(folder.string()).second) return;
  }
  RemoveStaleTemporariesIn(folder);
}

fs::path TemporaryBeside(const fs::path& target) {
  RemoveStaleTemporariesOnce(target.parent_path());
  return target.parent_path() / TemporaryName();
}

// A file that an update adds is executable when it is one of the device's programs.
mode_t NewFileMode(const fs::path& target) {
  const std::string name = target.filename().string();
  return name.size() >= 4 && EqualsIgnoringAsciiCase(std::string_view(name).substr(name.size() - 4), ".exe") ? 0755
                                                                                                          : 0644;
}

// Writes what `fill` produces into a fresh temporary file beside `target`, syncs it
// and renames it over the target. The temporary file never outlives a failure.
template <class Fill>
Status ReplaceThroughTemporary(const fs::path& target, mode_t mode, Fill fill) {
  const fs::path temp = TemporaryBeside(target);
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failure("cannot create a file beside", target, errno);
  int err = 0;
  if (!fill(fd.get(), err) || ::fchmod(fd.get(), mode) != 0 || Sync(fd.get()) != 0) {
    if (err == 0) err = errno;
    (void)Unlink(temp);
    return Failure("cannot write", target, err);
  }
  if (fd.Close() != 0 || Rename(temp, target) != 0) {
    err = errno;
    (void)Unlink(temp);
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

mode_t ModeOf(const fs::path& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

// Opens the file that a move or copy puts in place: never through a link, and only a
// regular file.
Status OpenStagedSource(const fs::path& source, const char* what, FileDescriptor& in, struct stat& st) {
  in.Reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return Failure("cannot open", source, errno);
  if (::fstat(in.get(), &st) != 0) return Failure("cannot read", source, errno);
  if (!S_ISREG(st.st_mode)) return Failure(what, source, EISDIR);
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
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  Status status = WriteOpened(host, O_TRUNC, bytes);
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
  const Result<fs::path> hostResolved = ContainedHostPath(path);
  if (!hostResolved.ok()) return hostResolved.status();
  const fs::path& host = *hostResolved;
  const FolderNames::Stamp before = FolderNames::StampOf(host.parent_path());
  Status status = WriteOpened(host, O_APPEND, bytes);
  names_->Changed(host.parent_path(), before, host.filename().string());
  return status;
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
  const Result<HostPaths> paths = ContainedHostPaths(*this, from, to);
  if (!paths.ok()) return paths.status();
  const auto& [source, target] = *paths;
  {
    FileDescriptor in(-1);
    struct stat st {};
    if (Status opened = OpenStagedSource(source, "cannot move", in, st); !opened.ok()) return opened;
    struct stat targetStat {};
    if (::stat(target.c_str(), &targetStat) == 0 && st.st_dev != targetStat.st_dev)
      return CopyFileReplacing(from, to);  // another file system: rename cannot reach it
    if (::fchmod(in.get(), ModeOf(target, NewFileMode(target))) != 0 || Sync(in.get()) != 0)
      return Failure("cannot write", source, errno);
  }
  {
    const FolderNames::Stamp before = FolderNames::StampOf(target.parent_path());
    RemoveStaleTemporariesOnce(target.parent_path());
    names_->Changed(target.parent_path(), before);
  }
  if (const int err = RenameNoted(source, target); err != 0) {
    if (err == EXDEV) return CopyFileReplacing(from, to);
    return Failure("cannot move to", target, err);
  }
  SyncFolder(target.parent_path());
  return Status::Ok();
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
  const Result<HostPaths> paths = ContainedHostPaths(*this, from, to);
  if (!paths.ok()) return paths.status();
  const auto& [source, target] = *paths;
  FileDescriptor in(-1);
  struct stat st {};
  if (Status opened = OpenStagedSource(source, "cannot copy", in, st); !opened.ok()) return opened;
  const FolderNames::Stamp before = FolderNames::StampOf(target.parent_path());
  Status status = ReplaceThroughTemporary(target, ModeOf(target, NewFileMode(target)), [&](int out, int& err) {
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        return false;
      }
      if (n == 0) return true;
      if (!WriteAll(out, std::string_view(block, static_cast<size_t>(n)))) {
        err = errno;
        return false;
      }
    }
  });
  names_->Changed(target.parent_path(), before, status.ok() ? target.filename().string() : std::string());
  return status;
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
