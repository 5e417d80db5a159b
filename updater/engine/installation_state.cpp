#include "updater/engine/installation_state.h"

#include <algorithm>
#include <cstdint>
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
  // A downloaded file goes to the last item that names it (names compared ignoring
  // ASCII case); the items before get copies. The items in order of name, then of
  // place: the last of each name is its last use.
  std::vector<uint32_t> byName(items.size());
  for (uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
  auto lowered = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  auto compareNames = [&](const std::u16string& a, const std::u16string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (const char16_t x = lowered(a[i]), y = lowered(b[i]); x != y) return x < y ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
    const int order = compareNames(items[a]->m_strName, items[b]->m_strName);
    return order != 0 ? order < 0 : a < b;
  });
  std::vector<bool> lastUses(items.size(), false);
  for (size_t i = 0; i < byName.size(); ++i)
    if (i + 1 == byName.size() || compareNames(items[byName[i]]->m_strName, items[byName[i + 1]]->m_strName) != 0)
      lastUses[byName[i]] = true;
  byName = {};

  // Every file is made ready beside its target and synced before the first target is
  // replaced; then all are renamed and each folder synced once. A target is never
  // missing or half written, and version.info is rewritten only after all of it.
  // The batch works in a few folders: each is reached once (what another program does
  // to one meanwhile shows once the batch ended).
  const platform::FolderHold hold(device);
  platform::ReplacementBatch batch(device);
  std::vector<std::pair<const CUpdateItem*, size_t>> ready;
  ready.reserve(items.size());
  std::unordered_set<std::u16string> made;  // the folders already there for this batch
  for (size_t i = 0; i < items.size(); ++i) {
    const CUpdateItem* item = items[i];
    const std::u16string folder = folderOf(*item);
    const bool lastUse = lastUses[i];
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
    } else {
      failed(item, added.error());
    }
  }
  // What the targets hold now gets a second name in the kept state, before any is replaced.
  if (std::unique_ptr<staging::UpdateKeeper> keeper = std::move(keeper_); keeper && !ready.empty()) {
    for (const auto& [item, index] : ready) keeper->Keep(batch.Target(index));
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
