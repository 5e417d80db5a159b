// copy.exe: started at every boot from the Startup folder. Applies a staged
// installation and ends by itself; what it could not apply it writes to the
// activity log and to its standard error, and its exit status says how it went.
#include <cstdio>

#include "copy/post_reset_copier.h"
#include "platform/device_lock.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace {

enum CopyExitStatus {
  kCopyDone = 0,
  kCopyNotApplied = 1,
  kCopyCannotRun = 2,
  kCopyAnotherUpdateRunning = 3,
};

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  everything staged is in place, or nothing was staged\n"
    "  1  a staged file could not be put in place: its record stays staged for the next boot,\n"
    "     or is dropped when its staged file is missing; \\updater.log names each with its reason\n"
    "  2  a wrong option or setting, or the device or its lock cannot be opened\n"
    "  3  another update is running on this device; nothing was changed\n";

}  // namespace

int main(int argc, char** argv) {
  const platform::ParsedArguments parsed = platform::ParseArguments(argc, argv);
  if (parsed.help) {
    std::printf("copy.exe: applies the installation staged for the next boot.\n\n%s\n%s",
                platform::SettingsHelp().c_str(), kExitStatusHelp);
    return kCopyDone;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "copy.exe: %s\n", parsed.error.c_str());
    return kCopyCannotRun;
  }
  platform::Result<platform::Device> device = platform::Device::Open(parsed.settings.deviceRoot);
  if (!device.ok()) {
    std::fprintf(stderr, "copy.exe: %s\n", device.status().message().c_str());
    return kCopyCannotRun;
  }
  // The device's lock, held to the end; never waited for: a boot must not hang on a
  // run that keeps it.
  const platform::Result<platform::DeviceLock> lock = platform::DeviceLock::Acquire(*device);
  if (!lock.ok()) {
    std::fprintf(stderr, "copy.exe: %s\n", lock.status().message().c_str());
    return lock.status().kind() == platform::ErrorKind::Busy ? kCopyAnotherUpdateRunning : kCopyCannotRun;
  }
  const CopyRun run = ApplyPostResetCopy(*device);
  for (const std::u16string& problem : run.problems)
    std::fprintf(stderr, "copy.exe: %s\n", platform::ToDisplayUtf8(problem).c_str());
  return run.failed.empty() && run.dropped.empty() && run.problems.empty() ? kCopyDone : kCopyNotApplied;
}
