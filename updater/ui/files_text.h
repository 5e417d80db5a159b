// What the files screen says about sizes, the same in both front ends: each group's
// row shows what its files weigh whether it is ticked or not; the total shows what
// the download will bring (the ticked groups and the files they pull in).
#pragma once

#include <cstdint>
#include <string>

#include "updater/formats/records.h"

namespace ui {

// Bytes of every item the group holds; sizes the server did not say count as nothing.
std::int64_t GroupSize(const CUpdateGroup& group);
std::string GroupSizeText(const CUpdateGroup& group);

// Bytes of the selection, from the groups' totals as the last selection left them.
std::int64_t SelectedSize(const CGroupList* groups);
std::string SelectedSizeText(const CGroupList* groups);

}  // namespace ui
