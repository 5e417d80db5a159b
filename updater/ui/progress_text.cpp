#include "updater/ui/progress_text.h"

#include <algorithm>
#include <cstdio>

namespace ui {

std::string BytesOfTotal(std::int64_t done, std::int64_t total) {
  if (total <= 0) return HumanBytes(done);
  return HumanBytes(done) + " of " + HumanBytes(total);
}

std::string ProgressLine(std::int64_t done, std::int64_t total, const std::optional<Rate>& rate, int barWidth) {
  done = std::max<std::int64_t>(done, 0);
  std::string line;
  if (barWidth > 0) {
    const double part = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    const int filled = static_cast<int>(part * barWidth);
    line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(barWidth - filled), '.') + "] ";
  }
  line += BytesOfTotal(done, total);
  if (!rate || done == 0) return line;
  line += "  " + HumanBytes(static_cast<std::int64_t>(rate->bytesPerSecond)) + "/s";
  if (rate->settled && rate->bytesPerSecond > 0 && total > done) {
    const auto left = static_cast<std::int64_t>(static_cast<double>(total - done) / rate->bytesPerSecond + 0.5);
    char text[32];
    if (left >= 3600)
      std::snprintf(text, sizeof text, "  %lld:%02lld:%02lld left", static_cast<long long>(left / 3600),
                    static_cast<long long>(left / 60 % 60), static_cast<long long>(left % 60));
    else
      std::snprintf(text, sizeof text, "  %lld:%02lld left", static_cast<long long>(left / 60),
                    static_cast<long long>(left % 60));
    line += text;
  }
  return line;
}

namespace {

std::string Duration(double seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    // Rounds before splitting into minutes and seconds, so 119.6 becomes 120 and reads "2:00", not
    // "1:60".
    const auto whole = static_cast<long long>(seconds + 0.5);
    if (whole >= 3600)
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
      std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string DownloadSummary(std::int64_t bytes, double seconds) {
  std::string line = "Downloaded " + HumanBytes(std::max<std::int64_t>(bytes, 0)) + " in " + Duration(seconds);
  if (seconds > 0 && bytes > 0)
    line += " (" + HumanBytes(static_cast<std::int64_t>(static_cast<double>(bytes) / seconds)) + "/s)";
  return line;
}

RunProgress::RunProgress(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      started_(clock_()) {
  samples_.push_back({started_, 0});
}

void RunProgress::Start(std::int64_t total) {
  std::lock_guard lock(mutex_);
  total_ = total;
  groupSize_ = groupDone_ = doneBefore_ = 0;
  started_ = clock_();
  samples_.assign(1, {started_, 0});
  bytesSince_.reset();
}

void RunProgress::SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) {
  std::lock_guard lock(mutex_);
  // A finished group moves into doneBefore_ before its fields are overwritten: after (100, 100), a
  // report of (50, 0) makes doneBefore_ 100.
  if (groupDone < groupDone_ || (groupDone == 0 && groupSize != groupSize_)) doneBefore_ += groupDone_;
  groupSize_ = groupSize;
  groupDone_ = groupDone;
}

std::int64_t RunProgress::DoneLocked(std::int64_t running) const {
  const std::int64_t done = doneBefore_ + groupDone_ + std::max<std::int64_t>(running, 0);
  return total_ > 0 ? std::min(done, total_) : done;
}

std::int64_t RunProgress::Done(std::int64_t running) const {
  std::lock_guard lock(mutex_);
  return DoneLocked(running);
}

std::int64_t RunProgress::Total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

double RunProgress::Seconds() const {
  std::lock_guard lock(mutex_);
  return std::chrono::duration<double>(clock_() - started_).count();
}

void RunProgress::TakeSample(std::chrono::steady_clock::time_point now, std::int64_t done) {
  if (done < samples_.back().done) {
    // Less than before (a known total reached, then lowered): the rate starts again.
    samples_.assign(1, {now, done});
    bytesSince_.reset();
    return;
  }
  if (!bytesSince_) {
    // The wait for the first bytes is no part of the rate: the base moves on with it.
    if (done == samples_.back().done) {
      samples_.back() = {now, done};
      return;
    }
    bytesSince_ = samples_.back().at;
  }
  samples_.push_back({now, done});
  while (samples_.size() > 2 && samples_[1].at <= now - kRateWindow) samples_.pop_front();
}

std::optional<Rate> RunProgress::RateLocked() const {
  if (!bytesSince_ || samples_.size() < 2) return std::nullopt;
  const Sample& base = samples_.front();
  const Sample& last = samples_.back();
  if (last.at - *bytesSince_ < kRateAfter) return std::nullopt;
  const double seconds = std::chrono::duration<double>(last.at - base.at).count();
  if (seconds <= 0) return std::nullopt;
  return Rate{static_cast<double>(last.done - base.done) / seconds, last.at - *bytesSince_ >= kTimeLeftAfter};
}

std::optional<Rate> RunProgress::CurrentRate() const {
  std::lock_guard lock(mutex_);
  return RateLocked();
}

std::string RunProgress::Line(std::int64_t running, int barWidth) {
  std::lock_guard lock(mutex_);
  const std::int64_t done = DoneLocked(running);
  TakeSample(clock_(), done);
  return ProgressLine(done, total_, RateLocked(), barWidth);
}

std::string RunProgress::Summary(std::int64_t arrived) const { return DownloadSummary(arrived, Seconds()); }

}  // namespace ui
