// copy.exe: started at every boot from the Startup folder. Applies a staged
// installation and ends by itself; what it could not apply it writes to the
// activity log and to its standard error, and its exit status says how it went.
#include <cstdio>
#include <string_view>

#include "updater/staging/post_reset_copier.h"
#include "platform/device_lock.h"
#include "platform/device_path.h"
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
    "     or is dropped when its staged file is missing, or refused (the installed file stays)\n"
    "     when the staged file is not the one the updater staged; or the list of staged files\n"
    "     is there but refused (not a regular file, or larger than 16 MiB) and everything stays\n"
    "     as it is; \\updater.log names each\n"
    "     with its reason\n"
    "  2  a wrong option or setting, or the device or its lock cannot be opened\n"
    "  3  another update is running on this device; nothing was changed\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") {
      std::printf("copy.exe %s\n", UPDATER_PROJECT_VERSION);
      return kCopyDone;
    }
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
    std::fprintf(stderr, "copy.exe: %s\n", device.error().message().c_str());
    return kCopyCannotRun;
  }
  // The device's lock, held to the end; never waited for: a boot must not hang on a
  // run that keeps it.
  const platform::Result<platform::DeviceLock> lock = platform::DeviceLock::Acquire(*device);
  if (!lock.ok()) {
    std::fprintf(stderr, "copy.exe: %s\n", lock.error().message().c_str());
    return lock.error().kind() == platform::ErrorKind::Busy ? kCopyAnotherUpdateRunning : kCopyCannotRun;
  }
  const platform::Result<std::u16string> own = device->OwnExecutablePath();
  if (!own.ok()) {
    std::fprintf(stderr, "copy.exe: %s\n", own.error().message().c_str());
    return kCopyCannotRun;
  }
  const staging::CopyRun run = staging::ApplyPostResetCopy(*device, platform::DevicePathParent(*own));
  for (const std::u16string& problem : run.problems)
    std::fprintf(stderr, "copy.exe: %s\n", platform::ToDisplayUtf8(problem).c_str());
  return run.failed.empty() && run.dropped.empty() && run.refused.empty() && run.problems.empty() ? kCopyDone
                                                                                                   : kCopyNotApplied;
}
