/*
 * Checks the purely textual handling of device paths: bringing different spellings to one
 * canonical form, and splitting a path into leaf and parent. No disk is involved.
 */
#include "platform/device_path.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

struct PathCase {
  std::u16string_view path;
  std::u16string_view canonical;
};

TEST(DevicePath, SeparatorsDotsAndDoublesNameOnePlace) {
  // The canonical form starts with a backslash and has none at the end, except for the root
  // itself. A ".." at the root is dropped: "\a\..\..\.." takes away "a" and then stays at "\".
  const PathCase cases[] = {
      {u"\\windows\\temp", u"\\windows\\temp"},
      {u"/windows/temp", u"\\windows\\temp"},
      {u"\\windows/temp\\", u"\\windows\\temp"},
      {u"\\Program Files\\Updater\\\\self.tmp", u"\\Program Files\\Updater\\self.tmp"},
      {u"\\\\a\\\\\\b", u"\\a\\b"},
      {u"\\a\\.\\b\\.", u"\\a\\b"},
      {u"\\a\\b\\..\\c", u"\\a\\c"},
      {u"\\..\\..\\etc\\passwd", u"\\etc\\passwd"},
      {u"\\a\\..\\..\\..", u"\\"},
      {u"", u"\\"},
      {u"relative\\name", u"\\relative\\name"},
      {u"\\a b\\c.d", u"\\a b\\c.d"},
  };
  for (const PathCase& c : cases)
    EXPECT_EQ(platform::CanonicalDevicePath(c.path), c.canonical) << platform::Narrow(c.path);
}

TEST(DevicePath, LeafAndParent) {
  // The last part may be a wildcard, so a listing pattern splits into folder and pattern.
  EXPECT_EQ(platform::DevicePathLeaf(u"\\windows\\temp\\*.*"), u"*.*");
  EXPECT_EQ(platform::DevicePathParent(u"\\windows\\temp\\*.*"), u"\\windows\\temp");
  EXPECT_EQ(platform::DevicePathLeaf(u"name"), u"name");
  EXPECT_EQ(platform::DevicePathParent(u"name"), u"");
  EXPECT_EQ(platform::DevicePathLeaf(u"a/b"), u"b");
}

}  // namespace
