/*
 * Sums update sizes in bytes and formats them with HumanBytes. GroupSize goes through the items,
 * while SelectedSize relies on each group's stored total.
 */
#include "updater/ui/files_text.h"

#include "updater/resources/byte_size.h"

namespace ui {

std::int64_t GroupSize(const CUpdateGroup& group) {
  std::int64_t size = 0;
  // Sizes of 500, -1 and 200 give 700.
  for (const CUpdateItem* item : group.m_items)
    if (item->m_nSize > 0) size += item->m_nSize;
  return size;
}

std::string GroupSizeText(const CUpdateGroup& group) { return HumanBytes(GroupSize(group)); }

std::int64_t SelectedSize(const CGroupList* groups) {
  std::int64_t size = 0;
  // No list gives 0.
  if (groups)
    for (const CUpdateGroup& group : *groups) size += group.m_nTotalSize;
  return size;
}

std::string SelectedSizeText(const CGroupList* groups) { return HumanBytes(SelectedSize(groups)); }

}  // namespace ui
