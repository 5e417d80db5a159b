// What a manifest may not ask for, signed or not: a product's manifest writes nothing
// into the client's own folder (it would replace copy.exe, which the boot runs), as
// written or through a link inside the device, and no file takes a name that the
// system keeps for itself, wherever it would go.
#include <optional>
#include <unordered_map>

#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/reserved_names.h"

namespace {

// Whether a folder is `base` or lies under it, as the device compares paths.
bool LiesIn(std::u16string_view folder, std::u16string_view base) {
  const std::u16string path = platform::AsciiLowered(platform::CanonicalDevicePath(folder)) + u"\\";
  const std::u16string prefix = platform::AsciiLowered(platform::CanonicalDevicePath(base)) + u"\\";
  return prefix == u"\\\\" || path.starts_with(prefix);
}

// The folder a path reaches once links inside the device are followed; as written when
// it reaches nothing the device can name (a link out, which every write refuses).
std::u16string Reached(const platform::Device& device, std::u16string_view folder) {
  platform::Result<std::u16string> reached = device.ResolvedDevicePath(folder);
  return reached.ok() ? std::move(reached).value() : std::u16string(folder);
}

}  // namespace

platform::Status CUpdaterDoc::CheckItemTargets(bool clientsOwnManifest) {
  if (!m_pUpdateList) return platform::Status::Ok();
  // Asked of the disk once for each folder: a product's files share a few.
  std::optional<std::u16string> ownFolder;
  std::unordered_map<std::u16string, bool> liesInOwn;
  auto reachesOwnFolder = [&](const std::u16string& folder) {
    if (!ownFolder) ownFolder = Reached(m_device, m_strAppDir);
    const auto [it, added] = liesInOwn.try_emplace(folder, false);
    if (added) it->second = LiesIn(Reached(m_device, folder), *ownFolder);
    return it->second;
  };
  for (const CUpdateItem& item : *m_pUpdateList) {
    const std::u16string path = item.m_strDir + item.m_strName;
    const char16_t* reason = nullptr;
    if (formats::PathTouchesReservedName(path))
      reason = u"takes a name that the updater keeps for itself";
    else if (!clientsOwnManifest && (LiesIn(ItemFolder(item), m_strAppDir) || reachesOwnFolder(ItemFolder(item))))
      reason = u"lies in the updater's own folder";
    if (reason == nullptr) continue;
    return Refuse(path, reason);
  }
  return platform::Status::Ok();
}
