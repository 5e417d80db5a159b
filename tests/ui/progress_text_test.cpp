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
  const Rate settled{600000, true};
  const struct {
    std::int64_t done, total;
    std::optional<Rate> rate;
    const char* line;
  } cases[] = {
      {0, 4500000, std::nullopt, "[..........] 0 B of 4.5 MB"},
      {1200000, 4500000, std::nullopt, "[##........] 1.2 MB of 4.5 MB"},  // no rate yet
      {1200000, 4500000, Rate{600000, false}, "[##........] 1.2 MB of 4.5 MB  600.0 KB/s"},  // no time left yet
      {1200000, 4500000, settled, "[##........] 1.2 MB of 4.5 MB  600.0 KB/s  0:06 left"},
      {4500000, 4500000, Rate{1500000, true}, "[##########] 4.5 MB of 4.5 MB  1.5 MB/s"},
      {1000, -1, Rate{1000, true}, "[..........] 1.0 KB  1.0 KB/s"},  // a total not known
      {1, 7200001, Rate{1, true}, "[..........] 1 B of 7.2 MB  1 B/s  2000:00:00 left"},
      {1000, 7200001, Rate{0, true}, "[..........] 1.0 KB of 7.2 MB  0 B/s"},  // stalled: no time left
      {5000, 4000, Rate{5000, true}, "[##########] 5.0 KB of 4.0 KB  5.0 KB/s"},  // a server that sends more is not hidden
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLine(c.done, c.total, c.rate, 10), c.line) << c.line;
  EXPECT_EQ(ProgressLine(1200000, 4500000, settled, 0), "1.2 MB of 4.5 MB  600.0 KB/s  0:06 left");
}

// The rate is that of the last seconds, from the first bytes on: the wait for them
// does not slow it, a link that speeds up shows its new pace, and the time left waits
// until bytes have come for a few seconds.
TEST(ProgressText, TheRateIsOfTheLastSecondsAndTheTimeLeftWaitsForIt) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  RunProgress run([&now] { return now; });
  run.Start(10000000);
  const struct {
    int atMs;
    std::int64_t running;
    const char* line;  // "" where any will do
  } steps[] = {
      {500, 0, "0 B of 10.0 MB"},
      {10000, 0, "0 B of 10.0 MB"},   // ten seconds before the first byte
      {10500, 2, "2 B of 10.0 MB"},   // neither "0 B/s" nor a time left of days
      {11000, 1000, "1.0 KB of 10.0 MB  1.0 KB/s"},
      {12000, 2000, "2.0 KB of 10.0 MB  1.0 KB/s"},
      {13000, 3000, "3.0 KB of 10.0 MB  1.0 KB/s  2:46:37 left"},
      {14000, 13000, ""},
      {15000, 23000, ""},
      {16000, 33000, ""},
      {17000, 43000, ""},
      {18000, 53000, ""},
      {19000, 63000, ""},
      {20000, 73000, "73.0 KB of 10.0 MB  10.0 KB/s  16:33 left"},  // the last five seconds' 10 KB/s
  };
  for (const auto& s : steps) {
    now = steady_clock::time_point{} + milliseconds(s.atMs);
    const std::string line = run.Line(s.running, 0);
    if (*s.line != '\0') {
      EXPECT_EQ(line, s.line) << s.atMs;
    }
  }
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
