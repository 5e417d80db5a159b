#include "updater/formats/activity_log.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(ActivityLog, LineFormatWithoutLeadingZeros) {
  std::tm time{};
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 3;
  EXPECT_EQ(formats::FormatLogLine(time, u"post reset copy enabled"), Utf16("9:5:3: post reset copy enabled \n"));
  time.tm_hour = 23;
  time.tm_min = 59;
  time.tm_sec = 0;
  EXPECT_EQ(formats::FormatLogLine(time, u""), Utf16("23:59:0:  \n"));
  EXPECT_EQ(formats::FormatLogLine(time, u"\u00e9\u20ac"), Utf16("23:59:0: ") + std::string("\xe9\x00\xac\x20", 4) + Utf16(" \n"));
}

// Read back for a person: lines of UTF-8 file names come out as UTF-8, a line of
// other bytes as Latin-1, each without the blank that ends it.
TEST(ActivityLog, TheLogReadsAsUtf8) {
  std::tm time{};
  time.tm_hour = 9;
  const std::u16string utf8Name = platform::Widen("gr\xc3\xbc\xc3\x9f.txt");  // the bytes widened one to one
  const std::string log = formats::FormatLogLine(time, u"installed " + utf8Name) + formats::FormatLogLine(time, u"latin \u00e9") + "x";
  EXPECT_EQ(formats::LogAsUtf8(log), "9:0:0: installed gr\xc3\xbc\xc3\x9f.txt\n9:0:0: latin \xc3\xa9\n");
  EXPECT_EQ(formats::LogAsUtf8(""), "");
}

}  // namespace
