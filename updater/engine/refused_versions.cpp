/*
 * Keeps a device from being offered again what it rolled back. Read loads the record from the
 * client folder and reduces it to the highest refused version for each place; Refuses looks an
 * entry up by its place and compares versions. Both sides must build the key alike, from a
 * canonical path in lower case, or a refusal would silently not match.
 */
#include "updater/engine/refused_versions.h"

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/version_order.h"
#include "updater/log/activity_log_writer.h"

namespace engine {

std::u16string InstalledPath(std::u16string_view base, const CFileRecord& entry) {
  std::u16string path;
  // A folder that starts with a separator stands alone and `base` is ignored. Otherwise base
  // "\app", folder "sub" and name "a.dll" give "\app\sub\a.dll".
  if (!entry.m_strDir.empty() && platform::IsDeviceSeparator(entry.m_strDir[0]))
    path = entry.m_strDir;
  else
    path = std::u16string(base) + u"\\" + entry.m_strDir;
  path += u"\\" + entry.m_strName;
  return platform::CanonicalDevicePath(path);
}

std::u16string InstalledPlace(std::u16string_view base, const CFileRecord& entry) {
  return platform::AsciiLowered(InstalledPath(base, entry));
}

std::u16string RefusedVersionsPath(std::u16string_view clientFolder) {
  // Trailing separators are cut so that the folder gives the same path with or without them.
  std::u16string folder(clientFolder);
  while (!folder.empty() && platform::IsDeviceSeparator(folder.back())) folder.pop_back();
  return folder + u"\\" + std::u16string(formats::kCacheFolderName) + u"\\" + std::u16string(formats::kRefusedVersionsName);
}

RefusedVersions RefusedVersions::Read(const platform::Device& device, std::u16string_view clientFolder) {
  RefusedVersions refused;
  const std::u16string path = RefusedVersionsPath(clientFolder);
  const platform::Result<platform::EntryKind> kind = device.KindOfEntry(path);
  if (!kind.ok() || *kind == platform::EntryKind::Missing) return refused;
  // Something other than a file is turned into an error without being read, and so takes the same
  // way as a damaged record below: logged, removed, nothing refused.
  platform::Result<std::string> bytes = *kind == platform::EntryKind::File
                                            ? device.ReadFile(path, formats::kMaxRefusedVersionsBytes)
                                            : platform::Result<std::string>(platform::Error(platform::ErrorKind::Invalid, "not a file"));
  platform::Result<std::vector<formats::RefusedVersion>> parsed =
      bytes.ok() ? formats::ParseRefusedVersions(*bytes) : platform::Result<std::vector<formats::RefusedVersion>>(bytes.error());
  if (!parsed.ok()) {
    activity::WriteLog(device, path + u" dropped: " + platform::Widen(parsed.error().message()));
    (void)device.RemoveEntry(path);
    return refused;
  }
  refused.entries_ = std::move(*parsed);
  for (const formats::RefusedVersion& entry : refused.entries_) {
    // The lookup creates an empty string for a place not seen before, which the next test takes as
    // "no version yet". Refusals of versions 3 and 5 for one place leave 5, in whichever order
    // they are listed.
    std::u16string& highest = refused.highest_[platform::AsciiLowered(platform::CanonicalDevicePath(entry.target))];
    if (highest.empty() || formats::CompareVersions(entry.version, highest) > 0) highest = entry.version;
  }
  return refused;
}

bool RefusedVersions::Refuses(std::u16string_view base, const CFileRecord& entry) const {
  if (highest_.empty()) return false;
  const auto found = highest_.find(InstalledPlace(base, entry));
  // With 5 as the highest refused version, 4 and 5 are refused and 6 is offered.
  return found != highest_.end() && formats::CompareVersions(entry.m_strVersion, found->second) <= 0;
}

}  // namespace engine
