// What a check knows of the server's side: a manifest's four entry lists and its groups,
// and the update list built from them. The update list's items point into the lists
// (their dependencies) and the groups hold the items, so all of it is one value that is
// replaced whole: a new manifest never meets an old update list.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "updater/engine/patch_choice.h"
#include "updater/formats/records.h"

namespace engine {

class Catalogue {
 public:
  // The entry lists and groups of a manifest just read; the update list of the one
  // before goes with it.
  void TakeManifest(CFileList bin, CDepFileList cfg, CDepFileList usr, CCvrFileList cvr, CGroupList groups);
  // An update list built from the lists held, whose items the groups already hold.
  void TakeUpdateList(std::unique_ptr<CUpdateList> updateList);
  // No update list, and the groups hold no item; the lists stay.
  void ReleaseUpdateList();
  // No entries and no update list; the groups stay, holding no item.
  void ForgetEntries();
  // Nothing at all, as before the first manifest.
  void Clear();
  // How an item of the update list travels, as the check chose; it goes with the list.
  void NotePatchChoice(const CUpdateItem& item, PatchChoice choice);
  // Null where nothing was chosen for the item.
  const PatchChoice* PatchChoiceFor(const CUpdateItem& item) const;
  // Bytes the download of an item brings: its patch's where the check found one that
  // applies to the installed file, else the file's; negative where nobody said.
  std::int64_t DownloadSize(const CUpdateItem& item) const;

  // The parts, for reading and for changing an entry, a group or an item in place.
  const std::unique_ptr<CFileList>& BinList() const { return content_.binList; }
  const std::unique_ptr<CDepFileList>& CfgList() const { return content_.cfgList; }
  const std::unique_ptr<CDepFileList>& UsrList() const { return content_.usrList; }
  const std::unique_ptr<CCvrFileList>& CvrList() const { return content_.cvrList; }
  const std::unique_ptr<CGroupList>& Groups() const { return content_.groups; }
  const std::unique_ptr<CUpdateList>& UpdateList() const { return content_.updateList; }

 private:
  struct Content {
    std::unique_ptr<CFileList> binList;
    std::unique_ptr<CDepFileList> cfgList;
    std::unique_ptr<CDepFileList> usrList;
    std::unique_ptr<CCvrFileList> cvrList;
    std::unique_ptr<CGroupList> groups;
    std::unique_ptr<CUpdateList> updateList;
    std::unordered_map<const CUpdateItem*, PatchChoice> patchChoices;  // of the update list's items
  };
  // The groups of `content`, holding no item.
  static std::unique_ptr<CGroupList> WithoutItems(std::unique_ptr<CGroupList> groups);

  Content content_;
};

}  // namespace engine
