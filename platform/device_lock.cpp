#include "platform/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device_path.h"

namespace platform {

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

Result<DeviceLock> DeviceLock::Acquire(const Device& device, std::u16string_view clientFolder) {
  const Result<std::filesystem::path> resolved =
      device.ContainedHostPath(std::u16string(clientFolder) + u"\\" + std::u16string(kDeviceLockName));
  if (!resolved.ok()) return resolved.status();
  const std::filesystem::path& host = *resolved;
  const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return Status::Fail(ErrorKind::Io, "cannot open the device lock " + host.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Status::Fail(ErrorKind::Busy, kAnotherUpdateRunning);
    return Status::Fail(ErrorKind::Io, "cannot lock " + host.string() + ": " + std::strerror(err));
  }
  return DeviceLock(fd);
}

Result<DeviceLock> DeviceLock::AcquireForOwnFolder(const Device& device) {
  Result<std::u16string> own = device.OwnExecutablePath();
  if (!own.ok()) return own.status();
  return Acquire(device, DevicePathParent(*own));
}

}  // namespace platform
