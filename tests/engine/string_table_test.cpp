#include "updater/resources/string_table.h"

#include <gtest/gtest.h>

namespace {

TEST(StringTable, HoldsEveryMessageById) {
  const StringTable table(std::string("srv"));
  EXPECT_EQ(table.Load(65002), u"?");
  EXPECT_EQ(table.Load(65008), u"srv");
  EXPECT_EQ(table.Load(65009), u"/auto_update/");
  EXPECT_EQ(table.Load(65010), u"0.01");
  EXPECT_EQ(table.Load(65012), u"Error, can not connect to Internet.");
  EXPECT_EQ(table.Load(65013), u"Error, can not connect to Server.");
  EXPECT_EQ(table.Load(65014), u"Error, can not create request.");
  EXPECT_EQ(table.Load(65015), u"Error, file on server not found.");
  EXPECT_EQ(table.Load(65016), u"Application was successfully updated.");
  EXPECT_EQ(table.Load(65017), u"Application was not updated.");
  EXPECT_EQ(table.Load(65018), u"Error, file %s version.info not found.");
  EXPECT_EQ(table.Load(65019),
            u"Application was successfully updated.\nPlease perform a Soft-Reset to activate the changes.");
  EXPECT_EQ(table.Load(65020), u"Name");
  EXPECT_EQ(table.Load(65021), u"Size");
  EXPECT_EQ(table.Load(65022), u"DI2003_vudazid_Ode_300");
  EXPECT_EQ(table.Load(65023), u"Checking for new %s version.");
  EXPECT_EQ(table.Load(65024), u"Found new %s version. Preparing update to new %s version.");
  EXPECT_EQ(table.Load(65025), u"Error, you need a new version of the Updater. Please try again.");
  EXPECT_EQ(table.Load(1), u"");
  EXPECT_FALSE(StringTable().Load(65008).empty());  // the built-in server
}

TEST(StringTable, MessagesAreFilledWithoutReadingValuesAsFormats) {
  EXPECT_EQ(FillMessage(u"Found new %s version. Preparing update to new %s version.", {u"A", u"B"}),
            u"Found new A version. Preparing update to new B version.");
  EXPECT_EQ(FillMessage(u"file %s here", {u"%s%d%n"}), u"file %s%d%n here");
  EXPECT_EQ(FillMessage(u"100% %s", {}), u"100% %s");
}

}  // namespace
