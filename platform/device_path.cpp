/*
 * Works on the text of device paths alone. CanonicalDevicePath rebuilds a path from its resolved
 * components, while the leaf and parent functions only cut the given text at its last separator
 * and leave `.` and `..` as they stand.
 */
#include "platform/device_path.h"

#include "platform/text.h"

namespace platform {

std::vector<std::string> DevicePathComponents(std::u16string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsDeviceSeparator(path[end])) ++end;
    std::u16string_view part = path.substr(start, end - start);
    if (part == u"..") {
      // `a\..\..\b` gives just `b`: the first `..` drops `a`, the second finds nothing left to
      // drop.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(Narrow(part));
    }
    start = end + 1;
  }
  return parts;
}

std::u16string CanonicalDevicePath(std::u16string_view path) {
  std::u16string out;
  for (const std::string& part : DevicePathComponents(path)) {
    out += u'\\';
    out += Widen(part);
  }
  return out.empty() ? std::u16string(u"\\") : out;
}

// The result is a view into the caller's text, empty when the path ends in a separator.
std::u16string_view DevicePathLeaf(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsDeviceSeparator(path[i - 1])) return path.substr(i);
  return path;
}

std::u16string_view DevicePathParent(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsDeviceSeparator(path[i - 1])) return path.substr(0, i - 1);
  return {};
}

}  // namespace platform
