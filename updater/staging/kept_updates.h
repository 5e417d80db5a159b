// What the last updates replaced, kept in the client's kept state so that a rollback
// can put it back: "updater.cache\kept.updates\N\" holds, for the Nth update kept, a
// second name of each file it replaced (a hard link: nothing is copied, and the old
// file never leaves its place before the new one takes it), the product's
// installed-versions file as it was, and the record (formats::KeptUpdate) written
// last, once everything it names is on the disk. The newest `budget` updates stay; a
// folder without a whole record is what a killed run left and goes.
//
// Keeping is an optimisation of the device's recovery, never a condition of an
// update: where it cannot be done (another file system, a full disk) the installation
// goes on without it and says so in one log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/device.h"
#include "updater/formats/kept_update.h"

namespace staging {

// How many updates a device keeps when its setting says nothing.
inline constexpr int kDefaultKeptUpdates = 1;

// "<client folder>\updater.cache\kept.updates" for a client folder with or without its
// trailing backslash.
std::u16string KeptUpdatesFolder(std::u16string_view clientFolder);

class UpdateKeeper {
 public:
  // A new kept update for an installation into the product whose installed-versions
  // file is `versionFile`, holding `oldVersions` as that file was before it; none
  // where the budget keeps nothing or the folder cannot be made (logged).
  static std::unique_ptr<UpdateKeeper> Begin(const platform::Device& device, std::u16string_view clientFolder, int budget,
                                             std::u16string versionFile, std::string_view oldVersions, bool staged);
  // The same at the boot, for a staging whose old installed-versions file the client
  // kept when it staged (KeepVersionsForBoot); none where it kept none.
  static std::unique_ptr<UpdateKeeper> BeginAtBoot(const platform::Device& device, std::u16string_view clientFolder,
                                                   int budget);
  // The installed-versions file of the product whose files this keeps.
  const std::u16string& versionFile() const { return record_.versionFile; }

  UpdateKeeper(const UpdateKeeper&) = delete;
  UpdateKeeper& operator=(const UpdateKeeper&) = delete;
  // A kept update never sealed is removed.
  ~UpdateKeeper();

  // Before `target` is replaced: its file gets a second name in the kept update, or is
  // noted as one the update makes. False once keeping was given up.
  bool Keep(std::u16string_view target);
  // Once every target is kept and before the first is replaced: the kept files and the
  // record on the disk, the older kept updates beyond the budget removed. False (and
  // the kept update removed) where that failed.
  bool Seal();

 private:
  UpdateKeeper(const platform::Device& device, std::u16string folders, std::u16string folder, int budget);
  void GiveUp(const std::u16string& why);

  const platform::Device& device_;
  std::u16string folders_;  // kept.updates
  std::u16string folder_;   // this update's, ending in a backslash
  int budget_;
  formats::KeptUpdate record_;
  std::unordered_set<std::u16string> seen_;  // targets kept, canonical and lower-cased
  bool failed_ = false;
  bool sealed_ = false;
};

// The client's staging of a product: the installed-versions file as it is now, before
// the staging rewrites it, kept for the boot's keeper (its device path on the first
// line, then its bytes). An earlier staging still
// waiting for the boot (`stagingWaits`) kept the older one, which stays.
void KeepVersionsForBoot(const platform::Device& device, std::u16string_view clientFolder, std::u16string_view versionFile,
                         bool stagingWaits);
// The boot applied its staging: what was kept for it goes.
void ForgetVersionsForBoot(const platform::Device& device, std::u16string_view clientFolder);

// One kept update, as read back.
struct KeptUpdateFound {
  unsigned number = 0;
  std::u16string folder;  // ending in a backslash
  formats::KeptUpdate record;
};

// The newest kept update whose record is whole; kept updates without one are removed
// on the way. None when nothing is kept.
std::optional<KeptUpdateFound> NewestKeptUpdate(const platform::Device& device, std::u16string_view clientFolder);
// Removes a kept update: its record first (synced), then the rest.
platform::Status RemoveKeptUpdate(const platform::Device& device, const KeptUpdateFound& kept);

}  // namespace staging
