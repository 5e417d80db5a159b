#include "updater/log/activity_log_writer.h"

#include <ctime>

#include "updater/formats/activity_log.h"

namespace activity {

void WriteLog(const platform::Device& device, std::u16string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  (void)device.AppendToFile(formats::kActivityLogPath, formats::FormatLogLine(local, message));
}

void WriteProblem(const platform::Device& device, std::u16string_view message) {
  const bool existed = device.Exists(formats::kActivityLogPath);
  WriteLog(device, message);
  // A log that this line made is reached only once the root's entry for it is synced.
  if (device.SyncFile(formats::kActivityLogPath).ok() && !existed) (void)device.SyncFolder(u"\\");
}

}  // namespace activity
