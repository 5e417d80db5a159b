// copy.exe: started at every boot from the Startup folder. Applies a staged
// installation and ends by itself; it shows nothing.
#include <cstdio>

#include "copy/post_reset_copier.h"
#include "platform/settings.h"

int main(int argc, char** argv) {
  const platform::ParsedArguments parsed = platform::ParseArguments(argc, argv);
  if (parsed.help) {
    std::printf("copy.exe: applies the installation staged for the next boot.\n\n%s",
                platform::SettingsHelp().c_str());
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "copy.exe: %s\n", parsed.error.c_str());
    return 2;
  }
  platform::Result<platform::Device> device = platform::Device::Open(parsed.settings.deviceRoot);
  if (!device.ok()) {
    std::fprintf(stderr, "copy.exe: %s\n", device.status().message().c_str());
    return 2;
  }
  const CopyRun run = ApplyPostResetCopy(*device);
  // A copy that failed stays staged for the next boot; the exit status tells a caller.
  return run.failed.empty() ? 0 : 1;
}
