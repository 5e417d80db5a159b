#include "updater/formats/reserved_names.h"

#include <array>

#include "platform/device.h"
#include "platform/device_lock.h"
#include "platform/text.h"

namespace {

constexpr std::array kWellKnownFileNames = {
    kManifestName,          kManifestSignatureName, kPostResetCopyListName,   kSelfUpdateHandOffName,
    kInstalledVersionsName, kPublicKeyName,         kSerialRecordName,        kStagedDigestsName,
    platform::kDeviceLockName,
};

}  // namespace

std::span<const std::u16string_view> WellKnownFileNames() { return kWellKnownFileNames; }

bool IsReservedFileName(std::u16string_view name) {
  const std::u16string lowered = platform::AsciiLowered(name);
  for (std::u16string_view reserved : kWellKnownFileNames)
    if (lowered == reserved) return true;
  return platform::Device::IsTemporaryName(name);
}

std::string ReservedNamesText() {
  std::string text;
  for (std::u16string_view name : kWellKnownFileNames) {
    if (!text.empty()) text += ", ";
    text += platform::Narrow(name);
  }
  return text;
}
