// The update list: which manifest entries the device lacks or has older, and the
// selection of items from the groups' check boxes and the items' dependencies.
#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/engine/refused_versions.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/version_order.h"

namespace {

// The installed entries of each name, in list order: one sorted array of names that
// point into the installed list, so that a version file of many lines costs little
// more than the list itself.
class InstalledIndex {
 public:
  using Entry = std::pair<std::u16string_view, const CFileRecord*>;

  explicit InstalledIndex(const CFileList* installed) {
    if (installed) {
      entries_.reserve(installed->GetCount());
      for (const CFileRecord& record : *installed) entries_.emplace_back(record.m_strName, &record);
    }
    std::stable_sort(entries_.begin(), entries_.end(), ByName);
  }
  // The entries of that name, in list order; empty when none has it.
  std::span<const Entry> Find(std::u16string_view name) const {
    const auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), Entry(name, nullptr), ByName);
    return {first, last};
  }

 private:
  static bool ByName(const Entry& a, const Entry& b) { return a.first < b.first; }
  std::vector<Entry> entries_;
};

}  // namespace

bool CUpdaterDoc::BuildUpdateList() {
  ReleaseUpdateList();
  auto updateList = std::make_unique<CUpdateList>();
  bool result = false;
  const InstalledIndex installed(m_pInstalled.get());
  // What this device rolled back is offered again only in a newer version.
  const engine::RefusedVersions refused = engine::RefusedVersions::Read(m_device, m_strAppDir);
  const std::u16string& base = m_bUpdatingUpdater ? m_strAppDir : m_strProductDir;

  auto addItems = [&](const CFileRecord& entry, int kind, const CFileList* deps, const std::u16string* serverFile) {
    auto makeItem = [&](int isNew) {
      auto item = std::make_unique<CUpdateItem>();
      item->m_bSelected = 1;
      item->m_bNew = isNew;
      item->m_strName = entry.m_strName;
      item->m_strDir = entry.m_strDir;
      item->m_strVersion = entry.m_strVersion;
      if (deps)
        for (CFileRecord& dep : *deps) item->m_deps.AddTail(&dep);
      if (serverFile) item->m_strServerFile = *serverFile;
      item->m_nKind = kind;
      updateList->AddTail(std::move(item));
      result = true;
    };
    if (!m_options.repairPlaces.empty()) {
      const std::u16string place = engine::InstalledPlace(base, entry);
      if (std::find(m_options.repairPlaces.begin(), m_options.repairPlaces.end(), place) != m_options.repairPlaces.end())
        makeItem(installed.Find(entry.m_strName).empty() ? 1 : 0);
      return;
    }
    if (refused.Refuses(base, entry)) return;
    const std::span<const InstalledIndex::Entry> found = installed.Find(entry.m_strName);
    if (found.empty()) {
      makeItem(1);
      return;
    }
    // Every older installed entry of the name gives an item, duplicates included.
    for (const auto& [name, record] : found)
      if (formats::CompareVersions(entry.m_strVersion, record->m_strVersion) > 0) makeItem(0);
  };

  if (m_pBinList)
    for (const CFileRecord& entry : *m_pBinList) {
      if (m_bCancel) break;
      addItems(entry, formats::kindBin, nullptr, nullptr);
    }
  if (m_pCfgList)
    for (const CDepFileRecord& entry : *m_pCfgList) {
      if (m_bCancel) break;
      addItems(entry.m_file, formats::kindCfg, &entry.m_deps, nullptr);
    }
  if (m_pUsrList)
    for (const CDepFileRecord& entry : *m_pUsrList) {
      if (m_bCancel) break;
      addItems(entry.m_file, formats::kindUsr, &entry.m_deps, nullptr);
    }
  if (m_pCvrList)
    for (const CCvrFileRecord& entry : *m_pCvrList) {
      if (m_bCancel) break;
      addItems(entry.m_file, formats::kindCvr, &entry.m_deps, &entry.m_strServerFile);
    }

  // Each item joins the first group of its kind.
  CUpdateGroup* firstOfKind[4] = {};
  if (m_pGroups)
    for (auto it = m_pGroups->rbegin(); it != m_pGroups->rend(); ++it)
      if (it->m_nKind >= formats::kindBin && it->m_nKind <= formats::kindCvr) firstOfKind[it->m_nKind] = &*it;
  for (CUpdateItem& item : *updateList) {
    if (m_bCancel) break;
    CUpdateGroup* group = item.m_nKind >= formats::kindBin && item.m_nKind <= formats::kindCvr ? firstOfKind[item.m_nKind] : nullptr;
    if (!group) continue;
    item.m_pGroup = group;
    group->m_items.AddTail(&item);
  }
  m_catalogue.TakeUpdateList(std::move(updateList));
  return result;
}

bool CUpdaterDoc::SelectGroup(CUpdateGroup& group, bool selected) {
  const int box = selected ? 1 : 0;
  if (group.m_bSelected == box) return false;
  group.m_bSelected = box;
  ApplySelection();
  return true;
}

void CUpdaterDoc::ApplySelection() {
  if (m_pGroups)
    for (CUpdateGroup& group : *m_pGroups) group.m_nTotalSize = 0;
  if (!m_pUpdateList) return;

  // An item that no group holds is never selected: the download goes group by group
  // and would never fetch it, so it must not be installed, staged or recorded either.
  auto select = [this](CUpdateItem& item) {
    if (!item.m_pGroup) return;
    item.m_bSelected = 1;
    // What the download brings, a patch where one applies; a size nobody said counts
    // for nothing here (the files screen says it is unknown).
    if (const std::int64_t size = DownloadSize(item); size > 0) item.m_pGroup->m_nTotalSize += size;
  };
  for (CUpdateItem& item : *m_pUpdateList) {
    const bool boxCleared = item.m_pGroup ? item.m_pGroup->m_bSelected == 0 : true;
    if (!item.m_pGroup || (boxCleared && !m_bUpdatingUpdater))
      item.m_bSelected = 0;
    else
      select(item);
  }

  // Dependency pull-in, one pass in list order: a selected item pulls in the items
  // of a file it needs when that file is installed in a lower version than needed.
  std::unordered_map<std::u16string, const std::u16string*> lowestInstalled;
  if (m_pInstalled)
    for (const CFileRecord& record : *m_pInstalled) {
      auto [it, added] = lowestInstalled.try_emplace(record.m_strName, &record.m_strVersion);
      if (!added && formats::CompareVersions(record.m_strVersion, *it->second) < 0) it->second = &record.m_strVersion;
    }
  struct NameGroup {
    std::vector<CUpdateItem*> items;
    size_t unselected = 0;
  };
  std::unordered_map<std::u16string, NameGroup> byName;
  for (CUpdateItem& item : *m_pUpdateList) {
    NameGroup& group = byName[item.m_strName];
    group.items.push_back(&item);
    if (!item.m_bSelected) ++group.unselected;
  }
  for (CUpdateItem& x : *m_pUpdateList) {
    if (!x.m_bSelected) continue;
    for (const CFileRecord* dep : x.m_deps) {
      const auto lowest = lowestInstalled.find(dep->m_strName);
      if (lowest == lowestInstalled.end() || formats::CompareVersions(*lowest->second, dep->m_strVersion) >= 0) continue;
      const auto named = byName.find(dep->m_strName);
      if (named == byName.end() || named->second.unselected == 0) continue;
      for (CUpdateItem* y : named->second.items)
        if (!y->m_bSelected) {
          select(*y);
          --named->second.unselected;
        }
    }
  }
}
