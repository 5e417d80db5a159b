// One run per device: the client and the boot-time copier each hold an exclusive lock
// on a file in the client's folder from before they touch "\windows\temp" until they
// end, so that no run empties, downloads into or applies what another one is using.
// The lock is an flock on a descriptor that a started program does not inherit, and
// the kernel drops it when its holder ends, however it ends.
#pragma once

#include <string_view>

#include "platform/device.h"

namespace platform {

inline constexpr std::u16string_view kDeviceLockName = u"updater.lock";

class DeviceLock {
 public:
  DeviceLock() = default;
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  // Takes the lock of the client whose folder is given (a device path), without
  // waiting: ErrorKind::Busy when another run holds it.
  static Result<DeviceLock> Acquire(const Device& device, std::u16string_view clientFolder);
  // The client's folder is the folder of the running program.
  static Result<DeviceLock> AcquireForOwnFolder(const Device& device);

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit DeviceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The line a program prints when another run holds the lock.
inline constexpr const char* kAnotherUpdateRunning = "another update is running on this device; try again when it has ended";

}  // namespace platform
