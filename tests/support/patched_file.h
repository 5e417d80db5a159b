// A 1 MiB program and its next version, 300 bytes changed, with the patch that makes
// one from the other and the manifest lines that list both: a file that travels as a
// few hundred bytes where its size is a megabyte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "updater/delta/patch.h"
#include "updater/verify/digest.h"

struct PatchedFile {
  std::string before;
  std::string after;
  std::string patch;  // empty where the patch could not be made
  std::string patchName = "update.patch.viewer.exe.from1";

  PatchedFile() : before(std::size_t{1} << 20, '\0') {
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>((i * 2654435761u) >> 13);
    after = before;
    std::fill_n(after.begin() + 4096, 300, 'n');
    if (platform::Result<std::string> made = delta::MakePatch(before, after); made.ok()) patch = *made;
  }

  // The "sha256" and "patch" lines of viewer.exe.
  std::string ManifestLines() const {
    return "<sha256>viewer.exe " + std::to_string(after.size()) + " " + verify::Sha256Hex(after) + "\r\n<patch>viewer.exe " +
           verify::Sha256Hex(before) + " " + patchName + " " + std::to_string(patch.size()) + " " +
           verify::Sha256Hex(patch) + "\r\n";
  }
};
