#include "updater/formats/activity_log.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/temp_device.h"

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

TEST(ActivityLog, LinesAppendInCallOrder) {
  TempDevice t;
  formats::WriteLog(t.device(), u"first");
  formats::WriteLog(t.device(), u"second");
  const std::string log = t.Read("updater.log");
  ASSERT_NE(log, "<missing>");
  EXPECT_NE(log.substr(0, 2), "\xff\xfe");  // no byte-order mark
  const size_t first = log.find(Utf16(": first \n"));
  const size_t second = log.find(Utf16(": second \n"));
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(log.size() % 2, 0u);
  EXPECT_EQ(log.substr(log.size() - 4), Utf16(" \n"));
}

TEST(ActivityLog, AnUnwritableLogLosesOnlyTheLine) {
  TempDevice t;
  t.MakeFolder("updater.log");  // a folder where the log belongs
  formats::WriteLog(t.device(), u"lost");
  EXPECT_EQ(t.Listing(), "");
}

}  // namespace
