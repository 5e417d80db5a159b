/*
 * Checks that message ids lead to the exact texts, and that placeholders in those texts are filled
 * by plain insertion. The first test builds a table with a server name of its own and compares it
 * id by id; the second calls FillMessage directly, without a table.
 */
#include "updater/resources/string_table.h"

#include <gtest/gtest.h>

namespace {

TEST(StringTable, HoldsEveryMessageById) {
  // The constructor's argument becomes the text of 65008, which is why "srv" is expected there.
  const StringTable table(std::string("srv"));
  const struct {
    int id;
    std::u16string_view text;
  } strings[] = {
      {65002, u"?"},
      {65008, u"srv"},
      {65009, u"/auto_update/"},
      {65010, u"0.01"},
      {65012, u"Error, can not connect to Internet."},
      {65013, u"Error, can not connect to Server."},
      {65014, u"Error, can not create request."},
      {65015, u"Error, file on server not found."},
      {65016, u"Application was successfully updated."},
      {65017, u"Application was not updated."},
      {65018, u"Error, file %s version.info not found."},
      {65019, u"Application was successfully updated.\nPlease perform a Soft-Reset to activate the changes."},
      {65020, u"Name"},
      {65021, u"Size"},
      {65022, u"DI2003_vudazid_Ode_300"},
      {65023, u"Checking for new %s version."},
      {65024, u"Found new %s version. Preparing update to new %s version."},
      {65025, u"Error, you need a new version of the Updater. Please try again."},
      {65026, u"Error, some files could not be installed."},
      {65027, u"Error, %s waits for a Soft-Reset.\nPlease perform a Soft-Reset first, then update again."},
      {65028, u"Error, update refused: %s %s."},
      {65029, u"Error, %s could not be written on the device."},
      {65030, u"Error, the network connection failed while downloading %s."},
      {65031, u"Updates are not verified: the updater's folder holds no update.pub."},
      {65032, u"An installation is staged and waits for a reset of the device."},
      {65033, u"The update server asked to be left alone until %s. Nothing was changed; please try again then."},
      {65040, u"Application was rolled back to the files it had before its last update."},
      {65041, u"Application was rolled back to the files it had before its last update.\nPlease perform a Soft-Reset to "
              u"activate the changes."},
      {65042, u"Error, no update of %s is kept to roll back."},
      {65043, u"Error, %s was not rolled back. Nothing was lost; please try again."},
      {65044, u"Every installed file of %s is as its last accepted manifest lists it."},
      {65045, u"Error, %s differs from the last accepted manifest."},
      {65046, u"Error, no accepted manifest of %s is kept to verify against."},
  };
  // The id is printed on a mismatch, since all rows share this one line.
  for (const auto& s : strings) EXPECT_EQ(table.Load(s.id), s.text) << s.id;
  // An unknown id gives an empty text and no failure.
  EXPECT_EQ(table.Load(1), u"");
  EXPECT_FALSE(StringTable().Load(65008).empty());  // the built-in server
}

TEST(StringTable, MessagesAreFilledWithoutReadingValuesAsFormats) {
  EXPECT_EQ(FillMessage(u"Found new %s version. Preparing update to new %s version.", {u"A", u"B"}),
            u"Found new A version. Preparing update to new B version.");
  // The inserted value contains "%s%d%n" and comes out unchanged. Values can be file names from a
  // server, so they must not be scanned for placeholders again or reach a printf-style function.
  EXPECT_EQ(FillMessage(u"file %s here", {u"%s%d%n"}), u"file %s%d%n here");
  // With no value left, "%s" stays visible, and a percent sign that starts no placeholder is
  // ordinary text.
  EXPECT_EQ(FillMessage(u"100% %s", {}), u"100% %s");
}

}  // namespace
