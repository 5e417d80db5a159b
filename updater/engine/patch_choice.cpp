/*
 * Finds the listed patch that starts from the exact bytes installed on the device. The checks on
 * the manifest's data come first, then the installed file is hashed in blocks, and its digest
 * selects the patch. ChoosePatchOrWhole turns the outcome into a plain value, so a failure becomes
 * the stated reason for fetching the whole file and not an error for the caller.
 */
#include "updater/engine/patch_choice.h"

#include <algorithm>
#include <string>

#include "platform/text.h"
#include "updater/verify/digest.h"

namespace engine {

using platform::Error;
using platform::ErrorKind;

platform::Result<formats::FilePatch> ChoosePatch(const platform::Device& device, std::u16string_view installedPath,
                                        const std::vector<formats::FilePatch>& patches, const FetchExpectation& whole) {
  if (patches.empty()) return Error(ErrorKind::NotFound, "the manifest lists no patch for it");
  if (!whole.sha256 || !whole.exactSize)
    return Error(ErrorKind::Invalid, "the manifest lists no size and digest to check a rebuilt file against");
  // The limit is inclusive: 512 << 20 is 536870912 bytes, so a file of exactly that size may still
  // be patched. Testing it here spares hashing the installed file for nothing.
  if (*whole.exactSize > kLargestPatchedFile)
    return Error(ErrorKind::PatchTooLarge,
                 "it is larger than " + platform::DescribeByteCount(kLargestPatchedFile) + ", which travel whole");
  verify::Sha256Stream digest;
  const platform::Status read = device.ReadFileInBlocks(
      installedPath, [&digest](std::string_view bytes) { digest.Add(bytes); }, kLargestPatchedFile);
  if (!read.ok()) return Error(read.error().kind(), "the installed file could not be read").CausedBy(read.error());
  const std::string installed = digest.FinishHex();
  // Digests are compared as text, so a listed one must use the same hex spelling as FinishHex
  // gives. If two patches name the same reference, the first in the list wins.
  const auto found = std::find_if(patches.begin(), patches.end(),
                                  [&installed](const formats::FilePatch& patch) { return patch.fromSha256 == installed; });
  if (found == patches.end())
    return Error(ErrorKind::WrongReference,
                 "the installed file (SHA-256 " + installed + ") is none of the versions its patches start from");
  // A patch under a product file's name would land on that name in the download folder,
  // and one no smaller than the file saves nothing: this system's publisher writes neither.
  if (!platform::Narrow(found->patchFile).starts_with(formats::kPatchFilePrefix) || found->size >= *whole.exactSize)
    return Error(ErrorKind::Invalid, "its patch " + platform::Narrow(found->patchFile) +
                                         " does not have a patch's name or is no smaller than the file");
  return *found;
}

PatchChoice ChoosePatchOrWhole(const platform::Device& device, std::u16string_view installedPath,
                               const std::vector<formats::FilePatch>& patches, const FetchExpectation& whole) {
  platform::Result<formats::FilePatch> patch = ChoosePatch(device, installedPath, patches, whole);
  if (!patch.ok()) return {std::nullopt, patch.error().Describe()};
  return {std::move(*patch), {}};
}

}  // namespace engine
