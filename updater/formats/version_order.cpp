/*
 * Orders two version strings by their first differing unit, else by length.
 */
#include "updater/formats/version_order.h"

namespace formats {

int CompareVersions(std::u16string_view a, std::u16string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  // "1.10" against "1.9" stops at '1' - '9', which is -8.
  for (size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace formats
