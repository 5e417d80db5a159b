// Versions are short strings compared unit by unit as unsigned 16-bit values: the
// first difference decides and a string that ends earlier is lower. No numeric
// reading takes place, so 1.10 is lower than 1.9.
#pragma once

#include <string_view>

namespace formats {

// Negative, zero or positive, as a is lower than, equal to or higher than b.
int CompareVersions(std::u16string_view a, std::u16string_view b);

}  // namespace formats
