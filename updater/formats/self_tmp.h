// "self.tmp", left in the client's own folder by a self-update: the product to update
// and its installation folder, each on a line ended by LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/formats/reserved_names.h"

namespace formats {

// Its name in the client's own folder.
inline constexpr std::u16string_view kSelfTmpFileName = kSelfUpdateHandOffName;
// A product's name and folder: what is larger is no hand-off.
inline constexpr std::int64_t kMaxSelfTmpBytes = std::int64_t{64} << 10;

struct SelfUpdateHandOff {
  std::u16string product;
  std::optional<std::u16string> productDir;  // absent when the file holds no LF
};

// The bytes before the first LF give the product, the bytes after it up to the next
// LF (or the end) the folder; a CR stays part of its value.
SelfUpdateHandOff ParseSelfTmp(std::string_view bytes);
std::string FormatSelfTmp(std::u16string_view product, std::u16string_view productDir);

}  // namespace formats
