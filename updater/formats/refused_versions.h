// The versions of files that this device rolled back, so that a check does not offer
// them again: a file of a product is offered only in a version above the one refused
// for its device path, that is from a newer publication of it.
//   updater-refused-versions 1
//   1.10<TAB>\Program Files\Viewer\viewer.exe
// One line each, ended by LF; the path is the device's 8-bit text. A damaged record
// is dropped: at worst the release is offered again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace formats {

inline constexpr std::int64_t kMaxRefusedVersionsBytes = 1 << 20;
// The most lines a record keeps: the oldest go first.
inline constexpr size_t kMostRefusedVersions = 4096;

struct RefusedVersion {
  std::u16string target;  // the file's device path
  std::u16string version;

  bool operator==(const RefusedVersion&) const = default;
};

// ErrorKind::Malformed, naming what is wrong, for anything FormatRefusedVersions does not write.
platform::Result<std::vector<RefusedVersion>> ParseRefusedVersions(std::string_view bytes);
// The last kMostRefusedVersions lines; ErrorKind::Invalid for a path or version that
// would not read back.
platform::Result<std::string> FormatRefusedVersions(const std::vector<RefusedVersion>& refused);

}  // namespace formats
