// The boot-time copy: applies a staged installation, "\windows\temp\postresetcopy.ini"
// and the files it names, then empties "\windows\temp".
#pragma once

#include <vector>

#include "platform/device.h"
#include "updater/formats/post_reset_copy_list.h"

struct CopyRun {
  bool listFound = false;  // false: no list, or an empty one; nothing was changed
  std::vector<StagedFile> copied;
  std::vector<StagedFile> failed;   // kept, with their staged files, for the next boot
  std::vector<StagedFile> dropped;  // their staged file was missing
};

// Copies every record's staged file into its folder (creating the folder), replacing
// the target through a temporary file beside it. Records that failed stay in the list
// for the next boot; everything else in the temporary folder is deleted.
CopyRun ApplyPostResetCopy(const platform::Device& device);
