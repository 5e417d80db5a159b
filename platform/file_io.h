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

#include "platform/error.h"

namespace platform::file_io {

Error Failure(const std::string& what, const std::filesystem::path& path, int err);

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Take()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over; this one no longer closes it.
  int Take() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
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
// Entries named within folders held open: the name is one component, so nothing on
// the way can be swapped.
int RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to);
// A second name `to` for the file `from`, never replacing an entry (EEXIST).
int LinkAt(int fromFolder, const std::string& from, int toFolder, const std::string& to);
int UnlinkAt(int folder, const std::string& name);
// mkdirat(2) and openat(2) with O_CREAT, noted for the power-cut log.
int MakeFolderAt(int folder, const std::string& name);
int CreateAt(int folder, const std::string& name, int flags, mode_t mode);
// Puts a folder's entries on the disk: what was renamed into it, made or removed there.
// A folder that cannot be opened for it, or whose sync fails, is an error naming `host`:
// what depends on those entries must not be done.
Status SyncFolder(int folder, const std::filesystem::path& host);

// Temporary files are named ".~upd-PID-N.tmp": short, so that a target name of any
// length has room beside it, and recognisable, so that what a run that was killed
// left behind can be told from everything else (its PID no longer runs).
std::string TemporaryName();
// The PID a temporary name carries, or 0 for any other name.
pid_t TemporaryOwner(std::string_view name);
void RemoveStaleTemporariesIn(int folder);
// The first replacement in a folder during a run clears what killed runs left there;
// later ones need not look again. `key` names the folder (its host path).
void RemoveStaleTemporariesOnce(int folder, const std::string& key);
// Whether the folder `key` names is yet to be cleared this run: only the first caller
// to ask hears yes, and clears it (through RemoveStaleTemporariesIn).
bool FirstSweepOf(const std::string& key);

// A file that an update adds is executable when it is one of the device's programs.
mode_t NewFileMode(const std::string& name);
// The mode of an existing regular file, else the fallback.
mode_t ModeAt(int folder, const std::string& name, mode_t fallback);
// Opens the file that a move or copy puts in place: never through a link, never
// waiting, and only a regular file. `host` names it in messages.
Status OpenStagedSource(int folder, const std::string& name, const std::filesystem::path& host, const char* what,
                        FileDescriptor& in, struct stat& st);
// Why an opened file may not be read or written in place, or Ok: anything but a
// regular file (a FIFO would block, a device never end), and for writing in place a
// file with a second name, which may lie outside the device.
Status RefuseOddFile(const struct stat& st, const std::filesystem::path& host, bool writing);

// Writes what `fill(fd, err)` produces (false, with the errno in `err`, when it fails)
// into a fresh temporary file in `folder`, beside `target` (its host path, for
// messages and the sweep of stale temporaries), with the mode given, synced and
// closed: that file's name. The temporary file never outlives a failure.
template <class Fill>
Result<std::string> WriteBeside(int folder, const std::filesystem::path& target, mode_t mode, Fill fill) {
  RemoveStaleTemporariesOnce(folder, target.parent_path().string());
  const std::string temp = TemporaryName();
  FileDescriptor fd(CreateAt(folder, temp, O_WRONLY | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Failure("cannot create a file beside", target, errno);
  int err = 0;
  if (!fill(fd.get(), err) || ::fchmod(fd.get(), mode) != 0 || Sync(fd.get()) != 0 || fd.Close() != 0) {
    if (err == 0) err = errno;
    (void)UnlinkAt(folder, temp);
    return Failure("cannot write", target, err);
  }
  return temp;
}

}  // namespace platform::file_io
