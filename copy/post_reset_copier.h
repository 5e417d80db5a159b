// The boot-time copy: applies a staged installation, "\windows\temp\postresetcopy.ini"
// and the files it names, then empties "\windows\temp".
#pragma once

#include <string>
#include <vector>

#include "platform/device.h"
#include "updater/formats/post_reset_copy_list.h"

struct CopyRun {
  bool listFound = false;  // false: no list, or an empty one; nothing was changed
  std::vector<StagedFile> copied;   // put in place, by a move or a copy
  std::vector<StagedFile> failed;   // kept, with their staged files, for the next boot
  std::vector<StagedFile> dropped;  // their staged file was missing
  // What went wrong, one line each, as written to the activity log.
  std::vector<std::u16string> problems;
};

// Removes what killed runs left in "\windows\temp", then puts every record's staged
// file into its folder (creating the folder). A staged file is moved over its
// target: a rename on one file system, so that it needs no free space a second
// time. When later records name the same staged file, the earlier ones get copies.
// Records that failed stay in the list, with their staged files, for the next boot;
// everything else in the temporary folder is deleted. Each record that failed or was
// dropped is written to the activity log with its reason.
// The caller holds the device lock.
CopyRun ApplyPostResetCopy(const platform::Device& device);
