// Device paths: `\` or `/` separate components, a doubled separator names the same
// place as a single one, and `.` and `..` are resolved inside the device, never
// leading above its root. There are no drive letters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The components of a device path, as 8-bit host names, after `.` and `..` are resolved.
std::vector<std::string> DevicePathComponents(std::u16string_view path);

// The canonical spelling of a device path: a backslash before every component ("\" for the root).
std::u16string CanonicalDevicePath(std::u16string_view path);

// The last component of a path (the text after its last separator).
std::u16string_view DevicePathLeaf(std::u16string_view path);
// Everything before the last separator ("" for a bare name).
std::u16string_view DevicePathParent(std::u16string_view path);

inline bool IsDeviceSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace platform
