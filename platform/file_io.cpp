#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/crash_seam.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform::file_io {

namespace {

constexpr std::string_view kTemporaryPrefix = ".~upd-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// A process that was killed stays a zombie until its parent reaps it, and a program
// whose parent ended may wait long for that: a zombie no longer runs.
bool ProcessRuns(pid_t pid) {
  if (pid == ::getpid()) return true;
  // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may
  // not be signalled by this user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  char stat[512];
  const ssize_t n = fd.valid() ? ::read(fd.get(), stat, sizeof stat - 1) : -1;
  // When the state cannot be read, the process counts as running, so its temporary file is kept.
  if (n <= 0) return true;
  const std::string_view text(stat, static_cast<size_t>(n));
  const size_t close = text.rfind(')');  // the program's name may hold anything, even ')'
  // The state letter stands two places after the last ')': in "12 (a) b) Z 1" that is Z, a zombie.
  // X is a dead process, and text too short to hold a letter counts as running.
  return close == std::string_view::npos || close + 2 >= text.size() ||
         (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

}  // namespace

Error Failure(const std::string& what, const fs::path& path, int err) {
  // An errno that no line below matches, such as EACCES, stays Io.
  ErrorKind kind = ErrorKind::Io;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::NotFound;
  if (err == EEXIST) kind = ErrorKind::Exists;
  if (err == EISDIR) kind = ErrorKind::IsFolder;
  return Error(kind, what + " " + path.string() + ": " + std::strerror(err)).InFile(path.string());
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    CrashPoint();
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: if 60 of 100 bytes were taken, the next round offers the other
    // 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool CopyAll(int in, int out, int& err) {
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !WriteAll(out, std::string_view(block, static_cast<size_t>(n))))) {
      // errno is still that of the read or of the write inside WriteAll, whichever failed, as
      // nothing has run since.
      err = errno;
      return false;
    }
    if (n == 0) return true;
  }
}

int Sync(int fd) {
  CrashPoint();
  if (SyncFailureInjected(fd)) {
    errno = EIO;
    return -1;
  }
  const int rc = ::fsync(fd);
  if (rc == 0) NoteSynced(fd);
  return rc;
}

int RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  CrashPoint();
  const int rc = ::renameat(fromFolder, from.c_str(), toFolder, to.c_str());
  if (rc == 0) {
    const int err = errno;
    NoteRenamed(fromFolder, from, toFolder, to);
    errno = err;
  }
  return rc;
}

int LinkAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  CrashPoint();
  const int rc = ::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0);
  if (rc == 0) {
    const int err = errno;
    NoteLinked(toFolder, to);
    errno = err;
  }
  return rc;
}

int UnlinkAt(int folder, const std::string& name) {
  CrashPoint();
  const int rc = ::unlinkat(folder, name.c_str(), 0);
  if (rc == 0) NoteRemoved(folder, name);
  return rc;
}

int MakeFolderAt(int folder, const std::string& name) {
  const int rc = ::mkdirat(folder, name.c_str(), 0755);
  if (rc == 0) {
    const int err = errno;
    NoteEntryMade(folder, name);
    errno = err;
  }
  return rc;
}

int CreateAt(int folder, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(folder, name.c_str(), flags | O_CREAT, mode);
  if (fd >= 0) NoteEntryMade(folder, name);
  return fd;
}

Status SyncFolder(int folder, const fs::path& host) {
  // A folder held for lookups only (O_PATH) cannot be synced; it can be reopened.
  FileDescriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failure("cannot open to sync the folder", host, errno);
  if (Sync(fd.get()) != 0) return Failure("cannot sync the folder", host, errno);
  return Status::Ok();
}

std::string TemporaryName() {
  static std::atomic<unsigned long> counter{0};
  // The PID tells processes apart and the counter tells calls within one apart: process 4321
  // starts with ".~upd-4321-0.tmp".
  return std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         std::string(kTemporarySuffix);
}

pid_t TemporaryOwner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The suffix is no digit, so parsing stops inside the name and `*end` can be read.
  // ".~upd-4321-7.tmp" yields 4321.
  if (error != std::errc() || end == name.data() || *end != '-') return 0;
  return pid;
}

void RemoveStaleTemporariesIn(int folder) {
  // Opened anew because closedir() will close this descriptor, while `folder` stays the caller's.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t owner = TemporaryOwner(entry->d_name);
    // Zero marks a foreign name, and from_chars accepts a minus sign; kill() would take either
    // value for a process group. Names are only gathered here, so that the folder does not change
    // while it is being listed.
    if (owner > 0 && !ProcessRuns(owner)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) (void)UnlinkAt(folder, name);
}

bool FirstSweepOf(const std::string& key) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::lock_guard lock(mutex);
  // The key is recorded before the sweep runs, so a sweep that fails is not tried again in this
  // run.
  return swept.insert(key).second;
}

void RemoveStaleTemporariesOnce(int folder, const std::string& key) {
  if (FirstSweepOf(key)) RemoveStaleTemporariesIn(folder);
}

mode_t NewFileMode(const std::string& name) {
  return name.size() >= 4 && EqualsIgnoringAsciiCase(std::string_view(name).substr(name.size() - 4), ".exe") ? 0755
                                                                                                          : 0644;
}

mode_t ModeAt(int folder, const std::string& name, mode_t fallback) {
  struct stat st {};
  // Follows a link to its target, and keeps the setuid, setgid and sticky bits along with the
  // permissions.
  if (::fstatat(folder, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

Status OpenStagedSource(int folder, const std::string& name, const fs::path& host, const char* what,
                        FileDescriptor& in, struct stat& st) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; the FIFO is then refused by its
  // type below.
  in.Reset(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return Failure("cannot open", host, errno);
  // Asks the open descriptor, not the name, so the type checked is that of the file that will be
  // read.
  if (::fstat(in.get(), &st) != 0) return Failure("cannot read", host, errno);
  // Tested ahead of RefuseOddFile so that a folder is reported in the caller's own words, `what`.
  if (S_ISDIR(st.st_mode)) return Failure(what, host, EISDIR);
  return RefuseOddFile(st, host, false);
}

Status RefuseOddFile(const struct stat& st, const fs::path& host, bool writing) {
  if (S_ISDIR(st.st_mode)) return Failure("cannot open", host, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                   : "not a file";
    return Status::Fail(ErrorKind::Io, "refused " + host.string() + ": it is " + kind + ", not a regular file");
  }
  // Writing in place would change the bytes under each of the names, whereas reading changes none.
  if (writing && st.st_nlink > 1)
    return Status::Fail(ErrorKind::Io, "refused " + host.string() + ": it has " + std::to_string(st.st_nlink) +
                                           " names (hard links), one of which may lie outside the device");
  return Status::Ok();
}

}  // namespace platform::file_io
