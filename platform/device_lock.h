// One run per device: every client installation on the device and the boot-time
// copier take one exclusive lock, on "\Windows\updater.lock", from before they touch
// "\windows\temp" until they end, so that no run empties, downloads into or applies
// what another one is using. It lies outside "\windows\temp", which start-up empties,
// and outside any one client's folder, so two clients installed in two folders still
// share it. The lock is an flock on a descriptor that a started program does not
// inherit, and the kernel drops it when its holder ends, however it ends.
#pragma once

#include <string_view>

#include "platform/device.h"

namespace platform {

inline constexpr std::u16string_view kDeviceLockName = u"updater.lock";
inline constexpr std::u16string_view kDeviceLockPath = u"\\Windows\\updater.lock";
static_assert(kDeviceLockPath.ends_with(kDeviceLockName));

class DeviceLock {
 public:
  DeviceLock() = default;
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  // Takes the device's lock without waiting: ErrorKind::Busy when another run holds it.
  static Result<DeviceLock> Acquire(const Device& device);

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit DeviceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The line a program prints when another run holds the lock.
inline constexpr const char* kAnotherUpdateRunning = "another update is running on this device; try again when it has ended";

}  // namespace platform
