#include "updater/formats/activity_log.h"

std::string FormatLogLine(const std::tm& localTime, std::u16string_view message) {
  std::u16string line;
  for (int part : {localTime.tm_hour, localTime.tm_min, localTime.tm_sec}) {
    for (char c : std::to_string(part)) line += static_cast<char16_t>(c);
    line += u':';
  }
  line += u' ';
  line += message;
  line += u" \n";
  std::string bytes;
  bytes.reserve(line.size() * 2);
  for (char16_t unit : line) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

void WriteLog(const platform::Device& device, std::u16string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  (void)device.AppendToFile(kActivityLogPath, FormatLogLine(local, message));
}
