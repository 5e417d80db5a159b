/*
 * Takes a device's exclusive lock and keeps it for one owner: Acquire makes the folder, opens the
 * file and locks it without waiting, and the descriptor then moves between objects until Release
 * or the destructor closes it, which drops the lock.
 */
#include "platform/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device_path.h"

namespace platform {

// The source is set to -1 so that the descriptor is closed only once.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DeviceLock::~DeviceLock() { Release(); }

void DeviceLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<DeviceLock> DeviceLock::Acquire(const Device& device) {
  if (Status folder = device.CreateFolders(DevicePathParent(kDeviceLockPath)); !folder.ok()) return folder.error();
  Result<int> opened = device.OpenLockFile(kDeviceLockPath);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Kept before close can change errno; EWOULDBLOCK means that the lock is held through another
    // open of the file.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Status::Fail(ErrorKind::Busy, kAnotherUpdateRunning);
    return Status::Fail(ErrorKind::Io, "cannot lock " + device.HostPath(kDeviceLockPath).string() + ": " +
                                           std::strerror(err));
  }
  return DeviceLock(fd);
}

}  // namespace platform
