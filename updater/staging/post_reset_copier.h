// The boot-time copy: applies a staged installation, "\windows\temp\postresetcopy.ini"
// and the files it names, then empties "\windows\temp".
#pragma once

#include <string>
#include <vector>

#include "platform/device.h"
#include "updater/formats/post_reset_copy_list.h"

namespace staging {

struct CopyRun {
  bool listFound = false;  // false: no list, or an empty one; nothing was changed
  std::vector<formats::StagedFile> copied;   // put in place, by a move or a copy
  std::vector<formats::StagedFile> failed;   // kept, with their staged files, for the next boot
  std::vector<formats::StagedFile> dropped;  // their staged file was missing, their target not the staged content
  // Their staged file is not what the client staged: the installed file stays, the
  // staged one is deleted.
  std::vector<formats::StagedFile> refused;
  // Their staged file was gone, but their target holds what it held: put in place by
  // a boot that ended before it could rewrite the list.
  std::vector<formats::StagedFile> alreadyInPlace;
  // What went wrong, one line each, as written to the activity log.
  std::vector<std::u16string> problems;
};

// Removes what killed runs left in "\windows\temp", then puts every record's staged
// file into its folder (creating the folder). A staged file is moved over its
// target: a rename on one file system, so that it needs no free space a second
// time. When later records name the same staged file, the earlier ones get copies.
// Records that failed stay in the list, with their staged files, for the next boot;
// everything else in the temporary folder is deleted. Each record that failed, was
// refused or was dropped is written to the activity log with its reason.
//
// With `clientFolder` (the folder of copy.exe), the client's record of what it staged
// (staged.digests) is the measure: a staged file of another size or digest is refused.
// So is one that has no record there on a device that verifies its updates (one that
// holds update.pub or accepted.serials). A record whose staged file is gone counts as
// in place when its target holds the recorded content. A file refused or dropped
// leaves the version.info that the client recorded it in when it staged it.
// The caller holds the device lock.
CopyRun ApplyPostResetCopy(const platform::Device& device, std::u16string_view clientFolder = {});

}  // namespace staging
