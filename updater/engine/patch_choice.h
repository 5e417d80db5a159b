// Which of a file's listed patches applies to the version a device has installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/engine/trust_state.h"
#include "updater/formats/manifest.h"

namespace engine {

// A file larger than this travels whole. Rebuilding maps the installed file and keeps up
// to the new file's size as the codec's history; on a device that is memory better left
// to the programs it runs, and a download of that size is rare enough to bear.
inline constexpr std::int64_t kLargestPatchedFile = std::int64_t{512} << 20;

// The patch whose reference is the installed file at `installedPath`, read once through
// the device to its SHA-256. A patch may only be used where the manifest lists the whole
// file's size and digest (`whole`), so that what it rebuilds can be checked; without
// them, above kLargestPatchedFile, with an installed file that cannot be read or matches
// no reference, the failure says why the whole file comes instead.
platform::Result<formats::FilePatch> ChoosePatch(const platform::Device& device, std::u16string_view installedPath,
                                        const std::vector<formats::FilePatch>& patches, const FetchExpectation& whole);

// How a file the manifest lists patches for travels, chosen once for the check's update
// list: the patch that applies to the installed file, or why the whole file comes.
struct PatchChoice {
  std::optional<formats::FilePatch> patch;
  std::string wholeBecause;  // where no patch applies
};
PatchChoice ChoosePatchOrWhole(const platform::Device& device, std::u16string_view installedPath,
                               const std::vector<formats::FilePatch>& patches, const FetchExpectation& whole);

}  // namespace engine
