/*
 * Checks the conversions between bytes and wide text, where each byte becomes one character of the
 * same value, and the UTF-8 made for display.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, BytesRoundTripThroughWideText) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(platform::Narrow(platform::Widen(all)), all);
  EXPECT_EQ(platform::Widen("\xff")[0], u'\u00ff');
}

TEST(Text, LowerCasingTouchesOnlyAToZ) {
  // The characters @ [ ` { sit just outside the two letter ranges and would expose a bound off by
  // one.
  EXPECT_EQ(platform::AsciiLowered(u"ABC xyz \u00c4\u00d6@[`{"), u"abc xyz \u00c4\u00d6@[`{");
}

TEST(Text, DisplayTextIsUtf8) {
  EXPECT_EQ(platform::ToDisplayUtf8(platform::Widen("caf\xc3\xa9")), "caf\xc3\xa9");
  EXPECT_EQ(platform::ToDisplayUtf8(platform::Widen("caf\xe9")), "caf\xc3\xa9");  // Latin-1 byte
  EXPECT_FALSE(platform::IsValidUtf8("\xc3"));
  EXPECT_FALSE(platform::IsValidUtf8("\xc0\x80"));  // overlong
  EXPECT_TRUE(platform::IsValidUtf8("\xf0\x9f\x98\x80"));
}

}  // namespace
