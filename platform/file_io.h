// The POSIX steps the device layer builds its file operations from: writes that can
// be synced, replacements by rename, and the temporary names they go through. Each
// write, rename, removal and sync is a point where the crash seam may end the program.
// For the device layer only: paths here are host paths, already checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace platform::file_io
