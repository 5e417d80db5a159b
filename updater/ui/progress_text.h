// Progress as people read it: bytes in the unit that suits them, the part done, the
// rate and the time left, and the line that sums up a download.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "updater/resources/byte_size.h"

namespace ui {

// "1.2 MB of 4.5 MB"; a total that is not known shows the part done alone.
std::string BytesOfTotal(std::int64_t done, std::int64_t total);

// One line for a terminal: a bar of `barWidth` cells, bytes done of total, the rate
// and the time left, e.g. "[#####.....] 1.2 MB of 4.5 MB  600.0 KB/s  0:06 left".
// The rate and the time left appear once a fifth of a second has passed.
std::string ProgressLine(std::int64_t done, std::int64_t total, double seconds, int barWidth = 20);

// The end of a download: "Downloaded 4.5 MB in 3.0 s (1.5 MB/s)".
std::string DownloadSummary(std::int64_t bytes, double seconds);

// The whole run of a download, group after group, as both front ends show it. The
// worker reports each group's progress; the user-interface thread reads the sum.
class RunProgress {
 public:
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
  std::string Line(std::int64_t running, int barWidth) const;
  // The end: `arrived`, the bytes that came over the link, and the time the run took.
  std::string Summary(std::int64_t arrived) const;

 private:
  mutable std::mutex mutex_;
  std::int64_t total_ = 0;
  std::int64_t groupSize_ = 0;
  std::int64_t groupDone_ = 0;
  std::int64_t doneBefore_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace ui
