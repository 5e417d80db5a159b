// What the files screen says about sizes, the same in both front ends: each group's
// row shows what its files' download brings whether it is ticked or not; the total
// shows what the download will bring (the ticked groups and the files they pull in).
// A file that travels as a patch counts its patch, and its group says so; a size
// nobody said is unknown, never nothing.
#pragma once

#include <cstdint>
#include <string>

#include "updater/engine/updater_doc.h"

namespace ui {

// The sizes of some items.
struct SizeTally {
  std::int64_t download = 0;  // bytes their downloads bring, of those whose size is known
  std::int64_t files = 0;     // the same files' own bytes
  bool known = false;         // some item's size is known
  bool unknown = false;       // some item's size is not
  bool patched = false;       // some item travels as a patch: the two sums differ

  void Add(const CUpdaterDoc& doc, const CUpdateItem& item);
};

// Every item the group holds.
SizeTally GroupSize(const CUpdaterDoc& doc, const CUpdateGroup& group);
// The selection: every selected item that a group holds, as the last selection left it.
SizeTally SelectedSize(const CUpdaterDoc& doc);

// "4.0 MB", "4.0 MB + unknown", "unknown".
std::string SizeText(const SizeTally& size);
// The same, and where patches make the download smaller than the files, the files'
// size beside it: "401 B (patched, files 4.0 MB)".
std::string GroupSizeText(const SizeTally& size);
std::string GroupSizeText(const CUpdaterDoc& doc, const CUpdateGroup& group);
// The group's size for a narrow column: "401 B (patched)".
std::string GroupSizeCellText(const SizeTally& size);
std::string SelectedSizeText(const CUpdaterDoc& doc);
// What the download of the selection brings, as a progress's total: negative where
// some of it is not known.
std::int64_t SelectedDownloadTotal(const CUpdaterDoc& doc);

}  // namespace ui
