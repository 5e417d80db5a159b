#include "updater/ui/progress_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressText, BytesInTheUnitThatSuitsThem) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {999, "999 B"},           {1000, "1.0 KB"},
      {1234567, "1.2 MB"}, {999999, "1.0 MB"},       {(std::int64_t{5} << 30) + 4, "5.4 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, TheLineShowsThePartDoneTheRateAndTheTimeLeft) {
  const struct {
    std::int64_t done, total;
    double seconds;
    const char* line;
  } cases[] = {
      {0, 4500000, 0.0, "[..........] 0 B of 4.5 MB"},
      {1200000, 4500000, 2.0, "[##........] 1.2 MB of 4.5 MB  600.0 KB/s  0:06 left"},
      {4500000, 4500000, 3.0, "[##########] 4.5 MB of 4.5 MB  1.5 MB/s"},
      {1000, 0, 1.0, "[..........] 1.0 KB  1.0 KB/s"},  // a total not known yet
      {1, 7200001, 1.0, "[..........] 1 B of 7.2 MB  1 B/s  2000:00:00 left"},
      {5000, 4000, 1.0, "[##########] 5.0 KB of 4.0 KB  5.0 KB/s"},  // a server that sends more is not hidden
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLine(c.done, c.total, c.seconds, 10), c.line) << c.line;
  EXPECT_EQ(ProgressLine(1200000, 4500000, 2.0, 0), "1.2 MB of 4.5 MB  600.0 KB/s  0:06 left");
}

}  // namespace
