/*
 * Measures the staged file, compares its length with the expected one when there is one, syncs it,
 * and only then builds the record. The first step to fail ends the call with its error, so a
 * caller holding a record may write it to the list.
 */
#include "updater/staging/stage_file.h"

namespace staging {

platform::Result<formats::StagedFile> StageDownloadedFile(const platform::Device& device, const std::u16string& stagedPath,
                                                 const std::u16string& name, const std::u16string& targetFolder,
                                                 std::optional<std::int64_t> expectedSize) {
  const platform::Result<std::int64_t> length = device.FileLength(stagedPath);
  if (!length.ok()) return length.error();
  // The match is exact: a file longer than expected is refused like a shorter one.
  if (expectedSize && *length != *expectedSize)
    return platform::Error(platform::ErrorKind::Invalid, "the staged file is " + std::to_string(*length) +
                                                             " bytes, not the " + std::to_string(*expectedSize) +
                                                             " its download had to bring");
  // On disk before the list that names it, so that the boot never applies half a file.
  if (platform::Status synced = device.SyncFile(stagedPath); !synced.ok()) return synced.error();
  return formats::StagedFile{name, targetFolder};
}

}  // namespace staging
