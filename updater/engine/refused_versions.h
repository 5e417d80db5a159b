// The versions this device rolled back, as a check reads them: a file is not offered
// again in a version that is not above the one refused for its place.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/device.h"
#include "updater/formats/records.h"
#include "updater/formats/refused_versions.h"

namespace engine {

// Where an entry of a manifest or of version.info lives: its folder under `base` (an
// absolute folder as it stands), then its name, canonical.
std::u16string InstalledPath(std::u16string_view base, const CFileRecord& entry);
// The same lower-cased: one place however it is spelled.
std::u16string InstalledPlace(std::u16string_view base, const CFileRecord& entry);

// "<client folder>\updater.cache\refused.versions".
std::u16string RefusedVersionsPath(std::u16string_view clientFolder);

class RefusedVersions {
 public:
  // What the client folder keeps; nothing where the record is missing or damaged (a
  // damaged one is logged and removed).
  static RefusedVersions Read(const platform::Device& device, std::u16string_view clientFolder);
  // Whether the entry, installed under `base`, is in a version this device rolled back.
  bool Refuses(std::u16string_view base, const CFileRecord& entry) const;
  bool empty() const { return highest_.empty(); }
  const std::vector<formats::RefusedVersion>& entries() const { return entries_; }

 private:
  std::vector<formats::RefusedVersion> entries_;
  std::unordered_map<std::u16string, std::u16string> highest_;  // by place: the highest version refused
};

}  // namespace engine
