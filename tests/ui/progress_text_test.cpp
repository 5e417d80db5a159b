#include "updater/ui/progress_text.h"

#include <gtest/gtest.h>

namespace ui {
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

// Bounds named in messages: exact, in the largest unit that holds them whole.
TEST(ProgressText, BoundsInTheLargestUnitThatHoldsThemWhole) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {64 << 10, "64 KiB"}, {16 << 20, "16 MiB"}, {std::int64_t{3} << 30, "3 GiB"},
      {1536, "1536 bytes"}, {1000, "1000 bytes"}, {1, "1 byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExactBytes(c.bytes), c.text) << c.bytes;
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

TEST(ProgressText, TheSummaryGivesBytesTimeAndRate) {
  const struct {
    std::int64_t bytes;
    double seconds;
    const char* line;
  } cases[] = {
      {4500000, 3.0, "Downloaded 4.5 MB in 3.0 s (1.5 MB/s)"},
      {10, 0.0, "Downloaded 10 B in 0.0 s"},
      {5000000000, 125.0, "Downloaded 5.0 GB in 2:05 (40.0 MB/s)"},
      {7200000, 3725.0, "Downloaded 7.2 MB in 1:02:05 (1.9 KB/s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadSummary(c.bytes, c.seconds), c.line) << c.line;
}

// Group after group, the whole run adds up: a group that starts again from 0 is the
// next one, and the one before it counts as done; the running transfer never carries
// the sum past the selection.
TEST(ProgressText, TheRunAddsUpItsGroups) {
  RunProgress run;
  run.Start(1000);
  const struct {
    std::int64_t groupSize, groupDone, running, done;
  } steps[] = {
      {600, 0, 0, 0}, {600, 300, 50, 350}, {600, 600, 0, 600}, {400, 0, 0, 600}, {400, 100, 0, 700}, {400, 100, 500, 1000},
  };
  for (const auto& s : steps) {
    run.SetGroupProgress(s.groupSize, s.groupDone);
    EXPECT_EQ(run.Done(s.running), s.done) << s.groupSize << " " << s.groupDone << " " << s.running;
  }
  EXPECT_EQ(run.Total(), 1000);

  // A selection whose size is not wholly known: nothing bounds the part done.
  run.Start(-1);
  run.SetGroupProgress(600, 0);
  EXPECT_EQ(run.Done(5000), 5000);
  EXPECT_EQ(run.Line(5000, 0), "5.0 KB");
}

}  // namespace
}  // namespace ui
