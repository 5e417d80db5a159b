// The way back on the device: the newest kept update of a product (kept_updates.h) put
// back, in an order that a kill or a power cut at any step leaves safe and that
// running the rollback again finishes:
//   1. the versions the update brought are recorded as refused (refused_versions.h),
//      so that no check offers them again until a newer publication;
//   2. version.info is put back as it was before the update: from here on it claims
//      no file newer than the one in place;
//   3. each replaced file gets its old content back (a second name of the kept file,
//      renamed over the target), each file the update made goes, and every folder that
//      changed is synced;
//   4. the kept update is removed, its record first.
// Every kept file is checked against its record before anything changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"

namespace engine {

struct RollbackDone {
  std::vector<std::u16string> restored;  // device paths given their old content back
  std::vector<std::u16string> removed;   // files the update had made
  bool resetNeeded = false;              // the update was staged: the product takes the old files at a reset
};

// Rolls back the newest kept update of the product in `productFolder`.
// ErrorKind::NotFound where none is kept for it, Busy where a program of the product
// runs, Malformed where a kept file no longer holds what was kept (nothing changed in
// each case); a device failure on the way as it happened (run again to finish).
platform::Result<RollbackDone> RollBack(const platform::Device& device, std::u16string_view clientFolder,
                                        std::u16string_view productFolder);

}  // namespace engine
