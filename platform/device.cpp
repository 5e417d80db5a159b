#include "platform/device.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/device_path.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

Device::Device(fs::path hostRoot, fs::path ownExecutable)
    : root_(std::move(hostRoot)), ownExecutable_(std::move(ownExecutable)) {
  if (ownExecutable_.empty()) ownExecutable_ = "/proc/self/exe";
  // Absolute first: a root that does not exist yet would stay relative, and no resolved
  // path would ever lie under it.
  std::error_code ec;
  canonicalRoot_ = fs::weakly_canonical(fs::absolute(root_, ec), ec);
  if (ec) canonicalRoot_ = fs::absolute(root_, ec);
}

Result<Device> Device::Open(const std::string& hostRoot) {
  if (hostRoot.empty())
    return Status::Fail(ErrorKind::Invalid,
                        "no device root: set UPDATER_DEVICE_ROOT or pass --device-root DIR");
  std::error_code ec;
  if (!fs::is_directory(hostRoot, ec))
    return Status::Fail(ErrorKind::NotFound, "the device root " + hostRoot +
                                                 " (UPDATER_DEVICE_ROOT) is not an existing folder");
  fs::path root = fs::absolute(hostRoot, ec);
  return Device(root.lexically_normal());
}

fs::path Device::HostPath(std::u16string_view devicePath) const {
  fs::path host = root_;
  bool parentExists = true;
  for (const std::string& part : DevicePathComponents(devicePath)) {
    const std::string name = parentExists ? names_->Resolve(host, part) : part;
    host /= name;
    if (parentExists) {
      std::error_code ec;
      parentExists = fs::is_directory(host, ec);
    }
  }
  return host;
}

namespace {

bool LiesUnder(const fs::path& path, const fs::path& root) {
  auto it = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

Result<fs::path> Device::ContainedHostPath(std::u16string_view devicePath) const {
  fs::path host = HostPath(devicePath);
  // The longest part of the path that exists, links included, decides: what lies
  // beyond it does not exist yet and is created as an ordinary entry inside it.
  fs::path existing = host;
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0 && existing.has_relative_path() && existing != root_)
    existing = existing.parent_path();
  char* real = ::realpath(existing.c_str(), nullptr);
  if (real == nullptr)
    return Status::Fail(ErrorKind::OutsideDevice,
                        host.string() + " leads through a link that points nowhere, outside the device");
  const fs::path resolved(real);
  std::free(real);
  if (!LiesUnder(resolved, canonicalRoot_))
    return Status::Fail(ErrorKind::OutsideDevice, host.string() + " leads through a link out of the device root " +
                                                      canonicalRoot_.string());
  return host;
}

Result<std::u16string> Device::DevicePathOf(const fs::path& hostPath) const {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(root_, ec);
  const fs::path target = fs::weakly_canonical(hostPath, ec);
  if (ec) return Status::Fail(ErrorKind::Io, "cannot resolve " + hostPath.string() + ": " + ec.message());
  auto rootIt = root.begin();
  auto targetIt = target.begin();
  for (; rootIt != root.end(); ++rootIt, ++targetIt) {
    if (rootIt->empty()) continue;  // trailing separator of the root
    if (targetIt == target.end() || *rootIt != *targetIt)
      return Status::Fail(ErrorKind::OutsideDevice, target.string() + " lies outside the device root " +
                                                        root.string() + " (UPDATER_DEVICE_ROOT)");
  }
  std::u16string out;
  for (; targetIt != target.end(); ++targetIt) {
    if (targetIt->empty()) continue;
    out += u'\\';
    out += Widen(targetIt->string());
  }
  return out.empty() ? std::u16string(u"\\") : out;
}

Result<std::u16string> Device::OwnExecutablePath() const {
  Result<std::u16string> path = DevicePathOf(ownExecutable_);
  if (!path.ok())
    return Status::Fail(path.status().kind(), "the program is not installed on the device: " +
                                                  path.status().message());
  return path;
}

}  // namespace platform
