/*
 * Holds the one table of kept file names and answers from it. The whole-path check cuts a path
 * into components and asks the single-name check about each, while the printable list walks the
 * same table, so a name added there reaches them all.
 */
#include "updater/formats/reserved_names.h"

#include <array>

#include "platform/device.h"
#include "platform/device_lock.h"
#include "platform/text.h"

namespace formats {

namespace {

// Entries must be lower case: IsReservedFileName lowers only the name it is asked about, so a
// capital here would never match.
constexpr std::array kWellKnownFileNames = {
    kManifestName,          kManifestSignatureName, kPostResetCopyListName,   kSelfUpdateHandOffName,
    kInstalledVersionsName, kPublicKeyName,         kSerialRecordName,        kStagedDigestsName,
    platform::kDeviceLockName, kCacheFolderName,       kServerWaitName,        kReleaseSignatureName,
    kKeySetName,            kClockFloorName,         kFleetPlaceName,
    kKeptUpdatesFolderName, kKeptUpdateRecordName,  kKeptVersionsName,       kBootVersionsName,
    kRefusedVersionsName,
};

}  // namespace

std::span<const std::u16string_view> WellKnownFileNames() { return kWellKnownFileNames; }

bool IsReservedFileName(std::u16string_view name) {
  const std::u16string lowered = platform::AsciiLowered(name);
  for (std::u16string_view reserved : kWellKnownFileNames)
    if (lowered == reserved) return true;
  return platform::Device::IsTemporaryName(name);
}

bool PathTouchesReservedName(std::u16string_view path) {
  while (!path.empty()) {
    const std::size_t cut = path.find_first_of(u"\\/");
    if (IsReservedFileName(path.substr(0, cut))) return true;
    if (cut == std::u16string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return false;
}

std::string ReservedNamesText() {
  std::string text;
  for (std::u16string_view name : kWellKnownFileNames) {
    if (!text.empty()) text += ", ";
    text += platform::Narrow(name);
  }
  return text;
}

}  // namespace formats
