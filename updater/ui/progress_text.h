// Progress as people read it: bytes in the unit that suits them, the part done, the
// rate and the time left, and the line that sums up a download.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "updater/resources/byte_size.h"

namespace ui {

// "1.2 MB of 4.5 MB"; a total that is not known shows the part done alone.
std::string BytesOfTotal(std::int64_t done, std::int64_t total);

// How fast bytes arrive, over the last seconds.
struct Rate {
  double bytesPerSecond = 0;
  // Bytes have arrived for long enough that the time left they give means something.
  bool settled = false;
};

// One line for a terminal: a bar of `barWidth` cells, bytes done of total, the rate
// and, once the rate has settled, the time left, e.g.
// "[#####.....] 1.2 MB of 4.5 MB  600.0 KB/s  0:06 left". Without a rate: the bytes alone.
std::string ProgressLine(std::int64_t done, std::int64_t total, const std::optional<Rate>& rate, int barWidth = 20);

// The end of a download: "Downloaded 4.5 MB in 3.0 s (1.5 MB/s)".
std::string DownloadSummary(std::int64_t bytes, double seconds);

// The whole run of a download, group after group, as both front ends show it. The
// worker reports each group's progress; the user-interface thread reads the sum, and
// each line it draws is a sample of the rate.
class RunProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The rate is that of the last kRateWindow; none is shown before bytes have arrived
  // for kRateAfter, nor the time left before kTimeLeftAfter: at a slow link's start a
  // few bytes over the wait for the first would read as a rate of bytes a second and a
  // time left of days.
  static constexpr std::chrono::seconds kRateWindow{5};
  static constexpr std::chrono::seconds kRateAfter{1};
  static constexpr std::chrono::seconds kTimeLeftAfter{3};

  // `clock` for tests; the steady clock by default.
  explicit RunProgress(Clock clock = {});
  // The bytes the selection's download brings, negative where some are not known; the
  // clock starts.
  void Start(std::int64_t total);
  // Groups come one after the other: a group that starts again from 0, or with less
  // done than before, is a new one, and the one before it is done.
  void SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone);
  // Bytes done: the groups so far and `running`, the transfer under way; never past
  // a known total.
  std::int64_t Done(std::int64_t running) const;
  std::int64_t Total() const;
  double Seconds() const;
  // The line for now, taking its bytes as a sample of the rate.
  std::string Line(std::int64_t running, int barWidth);
  // The rate as the samples so far give it; none until bytes arrived for kRateAfter.
  std::optional<Rate> CurrentRate() const;
  // The end: `arrived`, the bytes that came over the link, and the time the run took.
  std::string Summary(std::int64_t arrived) const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::int64_t done;
  };
  std::int64_t DoneLocked(std::int64_t running) const;
  void TakeSample(std::chrono::steady_clock::time_point now, std::int64_t done);
  std::optional<Rate> RateLocked() const;

  const Clock clock_;
  mutable std::mutex mutex_;
  std::int64_t total_ = 0;
  std::int64_t groupSize_ = 0;
  std::int64_t groupDone_ = 0;
  std::int64_t doneBefore_ = 0;
  std::chrono::steady_clock::time_point started_;
  // Oldest first; the first one is the rate's base: the last moment before the first
  // bytes while none have come, else the last at or before the window.
  std::deque<Sample> samples_;
  std::optional<std::chrono::steady_clock::time_point> bytesSince_;  // the base when bytes first came
};

}  // namespace ui
