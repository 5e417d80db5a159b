// File operations of the device, on POSIX calls so that writes can be synced and
// replacements made by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/device.h"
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
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyncFolder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

fs::path TemporaryBeside(const fs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000007);
  return target.parent_path() / ("." + target.filename().string() + suffix);
}

// Writes what `fill` produces into a fresh temporary file beside `target`, syncs it
// and renames it over the target. The temporary file never outlives a failure.
template <class Fill>
Status ReplaceThroughTemporary(const fs::path& target, mode_t mode, Fill fill) {
  const fs::path temp = TemporaryBeside(target);
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failure("cannot create a file beside", target, errno);
  int err = 0;
  if (!fill(fd.get(), err) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    if (err == 0) err = errno;
    ::unlink(temp.c_str());
    return Failure("cannot write", target, err);
  }
  if (fd.Close() != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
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

}  // namespace

Result<std::string> Device::ReadFile(std::u16string_view path) const {
  const fs::path host = HostPath(path);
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
  return WriteOpened(HostPath(path), O_TRUNC, bytes);
}

Status Device::WriteFileAtomically(std::u16string_view path, std::string_view bytes) const {
  const fs::path host = HostPath(path);
  return ReplaceThroughTemporary(host, ModeOf(host, 0644), [&](int fd, int& err) {
    if (WriteAll(fd, bytes)) return true;
    err = errno;
    return false;
  });
}

Status Device::AppendToFile(std::u16string_view path, std::string_view bytes) const {
  return WriteOpened(HostPath(path), O_APPEND, bytes);
}

Status Device::DeleteFile(std::u16string_view path) const {
  const fs::path host = HostPath(path);
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Failure("cannot delete", host, EISDIR);
  if (::unlink(host.c_str()) != 0) return Failure("cannot delete", host, errno);
  return Status::Ok();
}

Status Device::MoveFile(std::u16string_view from, std::u16string_view to) const {
  const fs::path source = HostPath(from);
  const fs::path target = HostPath(to);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return Failure("cannot move onto", target, EEXIST);
  if (::lstat(source.c_str(), &st) != 0) return Failure("cannot move", source, errno);
  if (::rename(source.c_str(), target.c_str()) != 0) return Failure("cannot move to", target, errno);
  return Status::Ok();
}

Status Device::CopyFileReplacing(std::u16string_view from, std::u16string_view to) const {
  const fs::path source = HostPath(from);
  const fs::path target = HostPath(to);
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Failure("cannot open", source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Failure("cannot read", source, errno);
  if (S_ISDIR(st.st_mode)) return Failure("cannot copy", source, EISDIR);
  return ReplaceThroughTemporary(target, ModeOf(target, st.st_mode & 07777), [&](int out, int& err) {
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
}

Result<std::int64_t> Device::FileLength(std::u16string_view path) const {
  const fs::path host = HostPath(path);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return Failure("cannot open", host, errno);
  if (S_ISDIR(st.st_mode)) return Failure("cannot open", host, EISDIR);
  return static_cast<std::int64_t>(st.st_size);
}

bool Device::Exists(std::u16string_view path) const {
  std::error_code ec;
  return fs::exists(HostPath(path), ec);
}

bool Device::IsFolder(std::u16string_view path) const {
  std::error_code ec;
  return fs::is_directory(HostPath(path), ec);
}

}  // namespace platform
