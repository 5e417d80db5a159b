// A device for one test: a fresh host folder under the system's temporary folder,
// removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/device.h"

class TempDevice {
 public:
  // ownExecutable: a device path at which the running program pretends to be installed.
  explicit TempDevice(std::u16string_view ownExecutable = u"\\Program Files\\Updater\\updater.exe");
  TempDevice(const TempDevice&) = delete;
  TempDevice& operator=(const TempDevice&) = delete;
  ~TempDevice();

  const platform::Device& device() const { return device_; }
  const std::filesystem::path& root() const { return root_; }

  // Host-side helpers, by a path relative to the root with '/' separators.
  std::filesystem::path Host(std::string_view relative) const;
  void Write(std::string_view relative, std::string_view bytes) const;  // creates folders
  std::string Read(std::string_view relative) const;                    // "<missing>" when absent
  bool Exists(std::string_view relative) const;
  void MakeFolder(std::string_view relative) const;
  // Every file under the root, relative, sorted: a picture of the device.
  std::string Listing() const;

 private:
  std::filesystem::path root_;
  platform::Device device_;
};
