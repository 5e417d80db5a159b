// The bookkeeping of one download and the installation after it: which items a staged
// installation that waits for the boot keeps from "\windows\temp", and which did not
// reach their target, so that version.info keeps their old lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/formats/records.h"
#include "updater/staging/kept_updates.h"
#include "updater/staging/pending_staged_files.h"

namespace engine {

class Installation {
 public:
  // A new download: nothing waits yet.
  void BeginDownload();
  // Whether the item may take its name in "\windows\temp" now; when it may not, it waits
  // for the reset and is neither downloaded nor installed.
  bool MayDownload(const staging::PendingStagedFiles& pending, const CUpdateItem& item, std::u16string_view folder,
                   bool staging);
  bool Waits(const CUpdateItem& item) const { return waitingForReset_.contains(&item); }
  // The first item kept for the reset, by name; empty when none was.
  const std::u16string& FirstWaitingName() const { return waitingName_; }
  bool AnyWaiting() const { return !waitingForReset_.empty(); }

  // The installation after the download: nothing failed yet.
  void BeginInstallation() { notInstalled_.clear(); }
  // The item found its name taken by a staged file only now.
  void NoteWaiting(const CUpdateItem& item);
  void NoteNotInstalled(const CUpdateItem& item) { notInstalled_.insert(&item); }
  const std::unordered_set<const CUpdateItem*>& NotInstalled() const { return notInstalled_; }
  bool AllInstalled() const { return notInstalled_.empty(); }

  // What a direct placement did: the last item that failed (for the detail), and
  // whether the folders that received files were synced. Until they are, nothing may
  // record the files as installed.
  struct Placement {
    platform::Status lastFailure;
    platform::Status synced;
  };
  // Puts the downloaded files of these items from `sourceFolder` (ending in a backslash)
  // into the folders `folderOf` gives; those that did not reach their target are noted.
  Placement PlaceDirectly(const platform::Device& device, const std::u16string& sourceFolder,
                          const std::vector<CUpdateItem*>& items,
                          const std::function<std::u16string(const CUpdateItem&)>& folderOf);

  // The next direct placement keeps what it replaces there (none: nothing is kept).
  void KeepReplacedIn(std::unique_ptr<staging::UpdateKeeper> keeper) { keeper_ = std::move(keeper); }

  // The run is over: nothing is kept for the next.
  void End();

 private:
  std::unordered_set<const CUpdateItem*> notInstalled_;
  std::unordered_set<const CUpdateItem*> waitingForReset_;
  std::u16string waitingName_;
  std::unique_ptr<staging::UpdateKeeper> keeper_;
};

}  // namespace engine
