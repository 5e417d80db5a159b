// The post-reset copy list "\windows\temp\postresetcopy.ini": pairs of lines, a staged
// file's name and the folder it belongs in (a full path ending in a backslash), each
// line ended by a single LF. The copier applies it at the next boot.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/device.h"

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

// Deletes every file in "\windows\temp" but, when `pending` is given, the post-reset
// list itself and the files it names, compared as the device compares names.
// Sub-folders and files in use stay.
void DeleteTempFilesExcept(const platform::Device& device, const std::vector<StagedFile>* pending);

// The staged installation that waits for the boot. Its files sit in "\windows\temp"
// under their own names, so a name there belongs to one target until the boot: a file
// of that name may take it again only as a newer staged version of the same target.
class PendingStagedFiles {
 public:
  static PendingStagedFiles Read(const platform::Device& device);

  bool Keeps(std::u16string_view name) const;
  // Whether a file of this name, bound for this folder, may take its name in
  // "\windows\temp" now.
  bool Allows(std::u16string_view name, std::u16string_view folder, bool staging) const;

 private:
  // The target folders of each lower-cased name; one name may serve several targets.
  std::unordered_map<std::u16string, std::vector<std::u16string>> folders_;
};
