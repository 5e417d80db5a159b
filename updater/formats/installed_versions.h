// The installed-version file "version.info": the device's record of which files of a
// product are installed in which version, and which client version wrote it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "updater/formats/records.h"

namespace formats {

struct InstalledVersions {
  CFileList files;
  std::optional<std::u16string> writerVersion;  // the last "ver" line, if any
};

InstalledVersions ParseInstalledVersions(std::string_view bytes);

// The file's bytes: the "<VER>" line, then one line per update item that is selected
// or was installed before (in update-list order), then every other installed file in
// its old order. `installed` may be null. Items in `notInstalled` count as not
// selected: they keep their old lines.
std::string FormatInstalledVersions(std::u16string_view writerVersion, const CUpdateList* updateList,
                                    const CFileList* installed,
                                    const std::unordered_set<const CUpdateItem*>* notInstalled = nullptr);

}  // namespace formats
