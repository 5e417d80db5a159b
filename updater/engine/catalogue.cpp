/*
 * Each change of manifest or update list builds a whole new Content, moving over the parts that
 * stay, and assigns it over the old one. Patch choices are keyed by the address of an item, so
 * every such replacement starts with an empty map.
 */
#include "updater/engine/catalogue.h"

#include <utility>

namespace engine {

std::unique_ptr<CGroupList> Catalogue::WithoutItems(std::unique_ptr<CGroupList> groups) {
  // Null before the first manifest, and passed on as null.
  if (groups)
    for (CUpdateGroup& group : *groups) group.m_items.RemoveAll();
  return groups;
}

void Catalogue::TakeManifest(CFileList bin, CDepFileList cfg, CDepFileList usr, CCvrFileList cvr, CGroupList groups) {
  content_ = Content{std::make_unique<CFileList>(std::move(bin)), std::make_unique<CDepFileList>(std::move(cfg)),
                     std::make_unique<CDepFileList>(std::move(usr)), std::make_unique<CCvrFileList>(std::move(cvr)),
                     std::make_unique<CGroupList>(std::move(groups)), nullptr, {}};
}

void Catalogue::TakeUpdateList(std::unique_ptr<CUpdateList> updateList) {
  // The new value is complete before the assignment, so parts moved out of content_ return to it
  // intact.
  content_ = Content{std::move(content_.binList), std::move(content_.cfgList), std::move(content_.usrList),
                     std::move(content_.cvrList), std::move(content_.groups), std::move(updateList), {}};
}

void Catalogue::ReleaseUpdateList() {
  content_ = Content{std::move(content_.binList), std::move(content_.cfgList), std::move(content_.usrList),
                     std::move(content_.cvrList), WithoutItems(std::move(content_.groups)), nullptr, {}};
}

void Catalogue::ForgetEntries() {
  content_ = Content{std::make_unique<CFileList>(), std::make_unique<CDepFileList>(), std::make_unique<CDepFileList>(),
                     std::make_unique<CCvrFileList>(), WithoutItems(std::move(content_.groups)), nullptr, {}};
}

void Catalogue::Clear() { content_ = Content{}; }

void Catalogue::NotePatchChoice(const CUpdateItem& item, PatchChoice choice) {
  // A second choice for the same item replaces the first; a copy of the item has another address
  // and finds nothing.
  content_.patchChoices.insert_or_assign(&item, std::move(choice));
}

std::int64_t Catalogue::DownloadSize(const CUpdateItem& item) const {
  const PatchChoice* choice = PatchChoiceFor(item);
  // With a file of 5000 bytes and a patch of 300 this gives 300; a choice without a patch gives
  // 5000.
  return choice && choice->patch ? choice->patch->size : item.m_nSize;
}

const PatchChoice* Catalogue::PatchChoiceFor(const CUpdateItem& item) const {
  const auto found = content_.patchChoices.find(&item);
  return found == content_.patchChoices.end() ? nullptr : &found->second;
}

}  // namespace engine
