/*
 * Checks that versions are compared as plain text, one unit at a time.
 */
#include "updater/formats/version_order.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(VersionOrder, UnitByUnitWithoutNumbers) {
  struct Case {
    std::u16string a, b;
    int sign;
  };
  // "1.10" sorts before "1.9" because '1' is below '9' at the third unit; a prefix sorts before
  // the longer text.
  const Case cases[] = {
      {u"1.10", u"1.9", -1},  {u"1.20", u"1.20", 0}, {u"1.2", u"1.20", -1}, {u"", u"0", -1},
      {u"0.02", u"0.01", 1},  {u"a", u"B", 1},       {u"\u00ff", u"z", 1},  {u"\u0100", u"\u00ff", 1},
      {u"1.2 ", u"1.2", 1},   {u"", u"", 0},
  };
  for (const Case& c : cases) {
    // Only the sign of the result is compared, not its size.
    const int r = formats::CompareVersions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << platform::Narrow(c.a) << " vs " << platform::Narrow(c.b);
  }
}

}  // namespace
