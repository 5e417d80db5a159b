/*
 * Pins the two-line hand-off text, product then folder, as written and as read back.
 */
#include "updater/formats/self_tmp.h"

#include <gtest/gtest.h>

namespace {

TEST(SelfTmp, WrittenAsTwoLfLines) {
  EXPECT_EQ(formats::FormatSelfTmp(u"App1", u"\\Program Files\\App1"), "App1\n\\Program Files\\App1\n");
  EXPECT_EQ(formats::FormatSelfTmp(u"App1", u""), "App1\n\n");
}

TEST(SelfTmp, ReadBackAsTheStartUpReadsIt) {
  // Text after the second LF is ignored.
  formats::SelfUpdateHandOff two = formats::ParseSelfTmp("App1\n\\Program Files\\App1\nignored");
  EXPECT_EQ(two.product, u"App1");
  EXPECT_EQ(two.productDir, u"\\Program Files\\App1");

  // Only LF ends a line, so a CR stays in the value.
  formats::SelfUpdateHandOff crlf = formats::ParseSelfTmp("App1\r\n\\dir\r\n");
  EXPECT_EQ(crlf.product, u"App1\r");
  EXPECT_EQ(crlf.productDir, u"\\dir\r");

  formats::SelfUpdateHandOff oneLine = formats::ParseSelfTmp("App1");
  EXPECT_EQ(oneLine.product, u"App1");
  // A missing second line leaves the folder unset, which differs from the empty folder below.
  EXPECT_FALSE(oneLine.productDir);

  formats::SelfUpdateHandOff emptyDir = formats::ParseSelfTmp("App1\n\n");
  EXPECT_EQ(emptyDir.productDir, u"");
}

}  // namespace
