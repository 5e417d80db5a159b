// The post-reset copy list "\windows\temp\postresetcopy.ini": pairs of lines, a staged
// file's name and the folder it belongs in (a full path ending in a backslash), each
// line ended by a single LF. The copier applies it at the next boot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace formats {

inline constexpr std::u16string_view kTempFolder = u"\\windows\\temp";
inline constexpr std::u16string_view kTempFolderSlash = u"\\windows\\temp\\";
inline constexpr std::u16string_view kPostResetCopyListPath = u"\\windows\\temp\\postresetcopy.ini";

struct StagedFile {
  std::u16string name;    // the file in the temporary folder
  std::u16string folder;  // where it belongs
  bool operator==(const StagedFile&) const = default;
};

// Splits at LF (a CR stays part of its line), skips empty lines and pairs the rest;
// a last name without a folder is ignored. A record whose name is not a plain file
// name is dropped, so that a name never reaches outside the temporary folder.
std::vector<StagedFile> ParsePostResetCopyList(std::string_view bytes);

// One record: the name, LF, the folder, LF, each unit narrowed to its low byte.
std::string FormatStagedFile(const StagedFile& record);
std::string FormatPostResetCopyList(const std::vector<StagedFile>& records);

}  // namespace formats
