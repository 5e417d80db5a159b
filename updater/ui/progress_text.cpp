#include "updater/ui/progress_text.h"

#include <algorithm>
#include <cstdio>

std::string HumanBytes(std::int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string BytesOfTotal(std::int64_t done, std::int64_t total) {
  if (total <= 0) return HumanBytes(done);
  return HumanBytes(done) + " of " + HumanBytes(total);
}

std::string ProgressLine(std::int64_t done, std::int64_t total, double seconds, int barWidth) {
  done = std::max<std::int64_t>(done, 0);
  std::string line;
  if (barWidth > 0) {
    const double part = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    const int filled = static_cast<int>(part * barWidth);
    line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(barWidth - filled), '.') + "] ";
  }
  line += BytesOfTotal(done, total);
  if (seconds < 0.2 || done == 0) return line;
  const double rate = static_cast<double>(done) / seconds;
  line += "  " + HumanBytes(static_cast<std::int64_t>(rate)) + "/s";
  if (total > done) {
    const auto left = static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.5);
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
