// The temporary folder "\windows\temp", where files wait to be installed: emptied
// at start-up and after an installation, except for what waits for the boot.
#pragma once

#include <vector>

#include "platform/device.h"
#include "updater/formats/post_reset_copy_list.h"

namespace staging {

// Deletes every file in "\windows\temp" but, when `pending` is given, the post-reset
// list itself and the files it names, compared as the device compares names.
// Sub-folders and files in use stay.
void DeleteTempFilesExcept(const platform::Device& device, const std::vector<formats::StagedFile>* pending);

// Deletes every file in "\windows\temp" but a staged installation that still waits
// for the next boot: "postresetcopy.ini" and the files it names stay. Sub-folders
// and files in use stay too.
void EmptyTempFolder(const platform::Device& device);

}  // namespace staging
