// The POSIX steps the device layer builds its file operations from: writes that can
// be synced, replacements by rename, and the temporary names they go through. Each
// write, rename, removal and sync is a point where the crash seam may end the program.
// For the device layer only: paths here are host paths, already checked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::file_io {

Status Failure(const std::string& what, const std::filesystem::path& path, int err);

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

bool WriteAll(int fd, std::string_view bytes);
// Copies what is left to read of `in` into `out`; on failure false, with the errno in `err`.
bool CopyAll(int in, int out, int& err);
int Sync(int fd);
int Rename(const std::filesystem::path& from, const std::filesystem::path& to);
int Unlink(const std::filesystem::path& path);
void SyncFolder(const std::filesystem::path& folder);

// Temporary files are named ".~upd-PID-N.tmp": short, so that a target name of any
// length has room beside it, and recognisable, so that what a run that was killed
// left behind can be told from everything else (its PID no longer runs).
std::string TemporaryName();
// The PID a temporary name carries, or 0 for any other name.
pid_t TemporaryOwner(std::string_view name);
void RemoveStaleTemporariesIn(const std::filesystem::path& folder);
// The first replacement in a folder during a run clears what killed runs left there;
// later ones need not look again.
void RemoveStaleTemporariesOnce(const std::filesystem::path& folder);
std::filesystem::path TemporaryBeside(const std::filesystem::path& target);

// A file that an update adds is executable when it is one of the device's programs.
mode_t NewFileMode(const std::filesystem::path& target);
// The mode of an existing regular file, else the fallback.
mode_t ModeOf(const std::filesystem::path& path, mode_t fallback);
// Opens the file that a move or copy puts in place: never through a link, and only a
// regular file.
Status OpenStagedSource(const std::filesystem::path& source, const char* what, FileDescriptor& in, struct stat& st);

// Writes what `fill(fd, err)` produces (false, with the errno in `err`, when it fails)
// into a fresh temporary file beside `target`, with the mode given, synced and closed:
// that file's path. The temporary file never outlives a failure.
template <class Fill>
Result<std::filesystem::path> WriteBeside(const std::filesystem::path& target, mode_t mode, Fill fill) {
  const std::filesystem::path temp = TemporaryBeside(target);
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failure("cannot create a file beside", target, errno);
  int err = 0;
  if (!fill(fd.get(), err) || ::fchmod(fd.get(), mode) != 0 || Sync(fd.get()) != 0 || fd.Close() != 0) {
    if (err == 0) err = errno;
    (void)Unlink(temp);
    return Failure("cannot write", target, err);
  }
  return temp;
}

}  // namespace platform::file_io
