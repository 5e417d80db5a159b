// Staging one downloaded file: it waits in "\windows\temp" for the boot, and the record
// that names it is only ever written for a whole file that is on the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/formats/post_reset_copy_list.h"

namespace staging {

// The record of `stagedPath` for its target folder, once the file is of the size its
// download had to bring (any size when `expectedSize` is empty) and synced; else why not.
platform::Result<formats::StagedFile> StageDownloadedFile(const platform::Device& device, const std::u16string& stagedPath,
                                                 const std::u16string& name, const std::u16string& targetFolder,
                                                 std::optional<std::int64_t> expectedSize);

}  // namespace staging
