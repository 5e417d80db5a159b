/*
 * Adds up what the chosen files cost to download and words the sums for the screens. Item sizes
 * gather in a SizeTally, per group or over the selection, and the text functions read only that
 * tally. An unknown size is carried as a flag, so it never distorts the sums.
 */
#include "updater/ui/files_text.h"

#include "updater/resources/byte_size.h"
#include "updater/ui/ui_texts.h"

namespace ui {

void SizeTally::Add(const CUpdaterDoc& doc, const CUpdateItem& item) {
  const std::int64_t size = doc.DownloadSize(item);
  if (size < 0) {
    unknown = true;
    return;
  }
  known = true;
  download += size;
  if (item.m_nSize >= 0) files += item.m_nSize;
  // A full size of 1000 with a download of 300 adds 300 to download and 1000 to files, and marks
  // the whole tally as patched.
  if (size != item.m_nSize) patched = true;
}

SizeTally GroupSize(const CUpdaterDoc& doc, const CUpdateGroup& group) {
  SizeTally size;
  for (const CUpdateItem* item : group.m_items) size.Add(doc, *item);
  return size;
}

SizeTally SelectedSize(const CUpdaterDoc& doc) {
  SizeTally size;
  if (doc.m_pUpdateList)
    for (const CUpdateItem& item : *doc.m_pUpdateList)
      if (item.m_bSelected && item.m_pGroup) size.Add(doc, item);
  return size;
}

std::string SizeText(const SizeTally& size) {
  if (size.unknown && !size.known) return std::string(kUnknownSizeText);
  std::string text = HumanBytes(size.download);
  // The known part is still shown, as a lower bound.
  if (size.unknown) text += " + " + std::string(kUnknownSizeText);
  return text;
}

std::string GroupSizeText(const SizeTally& size) {
  std::string text = SizeText(size);
  if (size.patched) text += " (" + std::string(kPatchedSizeNote) + " " + HumanBytes(size.files) + ")";
  return text;
}

std::string GroupSizeCellText(const SizeTally& size) {
  std::string text = SizeText(size);
  if (size.patched) text += " (" + std::string(kPatchedShortNote) + ")";
  return text;
}

std::string GroupSizeText(const CUpdaterDoc& doc, const CUpdateGroup& group) {
  return GroupSizeText(GroupSize(doc, group));
}

std::string SelectedSizeText(const CUpdaterDoc& doc) { return SizeText(SelectedSize(doc)); }

std::int64_t SelectedDownloadTotal(const CUpdaterDoc& doc) {
  // One selected item of unknown size makes the whole total -1, since a partial sum would mislead
  // the progress display.
  if (SelectedSize(doc).unknown) return -1;
  // The groups' totals, as the download tells the bar each group's size.
  std::int64_t total = 0;
  if (doc.m_pGroups)
    for (const CUpdateGroup& group : *doc.m_pGroups) total += group.m_nTotalSize;
  return total;
}

}  // namespace ui
