#include "updater/engine/installation_state.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/folder_hold.h"
#include "platform/replacement_batch.h"
#include "platform/text.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"

namespace engine {

void Installation::BeginDownload() {
  waitingForReset_.clear();
  waitingName_.clear();
}

bool Installation::MayDownload(const staging::PendingStagedFiles& pending, const CUpdateItem& item, std::u16string_view folder,
                               bool staging) {
  if (pending.Allows(item.m_strName, folder, staging)) return true;
  waitingForReset_.insert(&item);
  if (waitingName_.empty()) waitingName_ = item.m_strName;
  return false;
}

void Installation::NoteWaiting(const CUpdateItem& item) {
  if (waitingName_.empty()) waitingName_ = item.m_strName;
  notInstalled_.insert(&item);
}

Installation::Placement Installation::PlaceDirectly(const platform::Device& device, const std::u16string& sourceFolder,
                                                    const std::vector<CUpdateItem*>& items,
                                                    const std::function<std::u16string(const CUpdateItem&)>& folderOf) {
  platform::Status last;
  auto failed = [&](const CUpdateItem* item, const platform::Status& status) {
    notInstalled_.insert(item);
    activity::WriteProblem(device, platform::Widen(status.message()));
    last = status;
  };
  // A downloaded file goes to the last item that names it; the items before get copies.
  std::unordered_map<std::u16string, size_t> usesLeft;
  for (const CUpdateItem* item : items) ++usesLeft[platform::AsciiLowered(item->m_strName)];

  // Every file is made ready beside its target and synced before the first target is
  // replaced; then all are renamed and each folder synced once. A target is never
  // missing or half written, and version.info is rewritten only after all of it.
  // The batch works in a few folders: each is reached once (what another program does
  // to one meanwhile shows once the batch ended).
  const platform::FolderHold hold(device);
  platform::ReplacementBatch batch(device);
  std::vector<std::pair<const CUpdateItem*, size_t>> ready;
  std::vector<std::u16string> targets;  // of what is ready, for the keeper
  std::unordered_set<std::u16string> made;  // the folders already there for this batch
  for (const CUpdateItem* item : items) {
    const std::u16string folder = folderOf(*item);
    const bool lastUse = --usesLeft[platform::AsciiLowered(item->m_strName)] == 0;
    if (!made.count(folder)) {
      if (platform::Status created = device.CreateFolders(folder); !created.ok()) {
        failed(item, created);
        continue;
      }
      made.insert(folder);
    }
    const platform::Result<size_t> added = batch.Add(sourceFolder + item->m_strName, folder + item->m_strName, lastUse);
    if (added.ok()) {
      ready.emplace_back(item, *added);
      targets.push_back(folder + item->m_strName);
    } else {
      failed(item, added.error());
    }
  }
  // What the targets hold now gets a second name in the kept state, before any is replaced.
  if (std::unique_ptr<staging::UpdateKeeper> keeper = std::move(keeper_); keeper && !ready.empty()) {
    for (const std::u16string& target : targets) keeper->Keep(target);
    keeper->Seal();
  }
  for (const auto& [item, index] : ready)
    if (platform::Status committed = batch.Commit(index); !committed.ok()) failed(item, committed);
  const platform::Status synced = batch.SyncFolders();
  if (!synced.ok()) activity::WriteProblem(device, platform::Widen(synced.message()));
  return {last, synced};
}

void Installation::End() {
  keeper_.reset();
  notInstalled_.clear();
  waitingForReset_.clear();
  waitingName_.clear();
}

}  // namespace engine
