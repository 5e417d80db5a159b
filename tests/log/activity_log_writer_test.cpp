// The activity log's writer on a device: lines in the order written, in the log's own
// format, and a log that cannot be written costs only the line.
#include "updater/log/activity_log_writer.h"

#include <gtest/gtest.h>

#include "tests/support/temp_device.h"

namespace {

std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(ActivityLog, LinesAppendInCallOrder) {
  TempDevice t;
  activity::WriteLog(t.device(), u"first");
  activity::WriteLog(t.device(), u"second");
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
  activity::WriteLog(t.device(), u"lost");
  EXPECT_EQ(t.Listing(), "");
}

}  // namespace
