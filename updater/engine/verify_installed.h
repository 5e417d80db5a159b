// The installed files of a product compared with what the last manifest the client
// accepted for it lists (the copy kept_manifests.h keeps): each file that version.info
// claims in the manifest's version must have the size and SHA-256 the manifest gives
// it. A file claimed in another version is not the manifest's to judge and is left
// out; so is an entry of a manifest that lists no digest for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/formats/records.h"

namespace engine {

struct InstalledDifference {
  std::u16string path;  // the installed file's device path
  CFileRecord entry;    // the manifest's entry (folder, name, version)
  std::string why;      // missing, another size, another digest
};

struct VerifyReport {
  size_t checked = 0;  // files compared
  std::vector<InstalledDifference> differences;
};

// ErrorKind::NotFound where no accepted manifest is kept for the server folder (or its
// copy is damaged, and then removed), Malformed where it lists no digest at all.
platform::Result<VerifyReport> VerifyInstalled(const platform::Device& device, const std::u16string& clientFolder,
                                               const std::u16string& server, const std::u16string& serverFolder,
                                               const std::u16string& productFolder);

}  // namespace engine
