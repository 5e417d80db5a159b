// Rebuilding a file from the version a device has installed and a downloaded patch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "platform/error.h"

namespace engine {

// What the rebuilt file must be: the manifest's size and digest of the whole file.
struct RebuiltFile {
  std::u16string path;  // the device path it takes when it is that file
  std::int64_t size = 0;
  std::string sha256;   // lower-case hex
};

// Rebuilds `target` from the installed file and the patch file (both mapped, never read
// into memory) under a temporary name beside it. The result takes its name only when it
// has the target's size and SHA-256; any failure leaves no file behind and names what
// failed. `cancelled` is asked between blocks; a cancel ends with ErrorKind::Cancelled.
platform::Status RebuildFromPatch(const platform::Device& device, std::u16string_view installedPath,
                                  std::u16string_view patchPath, const RebuiltFile& target,
                                  const std::function<bool()>& cancelled);

}  // namespace engine
