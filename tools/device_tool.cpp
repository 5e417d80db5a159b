// updater-device: prepares a device folder and boots it.
//   updater-device --device-root DIR create   folders of a new device, copy.exe and its boot shortcut
//   updater-device --device-root DIR boot     runs every program of the Startup folder
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/boot.h"
#include "platform/settings.h"
#include "platform/startup_folder.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kClientFolder = u"\\Program Files\\Updater";

int Create(const platform::Device& device) {
  for (std::u16string_view folder : {std::u16string_view(u"\\Windows\\StartUp"), std::u16string_view(u"\\Windows\\Temp"),
                                     kClientFolder}) {
    if (platform::Status s = device.CreateFolders(folder); !s.ok()) {
      std::fprintf(stderr, "updater-device: %s\n", s.message().c_str());
      return 1;
    }
  }
  const fs::path copier = fs::read_symlink("/proc/self/exe").parent_path() / "copy.exe";
  std::error_code ec;
  fs::copy_file(copier, device.HostPath(std::u16string(kClientFolder) + u"\\copy.exe"),
                fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "updater-device: cannot install %s: %s\n", copier.c_str(), ec.message().c_str());
    return 1;
  }
  const platform::Status shortcut = platform::CreateShortcut(
      device, std::u16string(platform::kStartupFolder) + u"\\Updater copy.lnk",
      u"\"" + std::u16string(kClientFolder) + u"\\copy.exe\"");
  if (!shortcut.ok()) {
    std::fprintf(stderr, "updater-device: %s\n", shortcut.message().c_str());
    return 1;
  }
  std::printf("device ready at %s\n", device.Root().c_str());
  return 0;
}

int Boot(const platform::Device& device) {
  int status = 0;
  for (const platform::BootStep& step : platform::BootDevice(device)) {
    const std::string name = platform::ToDisplayUtf8(step.shortcut);
    if (!step.problem.empty()) {
      std::printf("boot: %s: %s\n", name.c_str(), step.problem.c_str());
      status = 1;
    } else {
      std::printf("boot: %s ran %s, exit status %d\n", name.c_str(), platform::ToDisplayUtf8(step.program).c_str(),
                  step.exitCode);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const platform::ParsedArguments parsed = platform::ParseArguments(argc, argv);
  if (parsed.help || parsed.remaining.size() != 1 ||
      (parsed.remaining[0] != "create" && parsed.remaining[0] != "boot")) {
    std::fprintf(parsed.help ? stdout : stderr,
                 "usage: updater-device [--device-root DIR] create|boot\n"
                 "  create  makes the device's folders and installs copy.exe with its boot shortcut\n"
                 "  boot    runs every program of the device's Startup folder, in name order\n\n%s",
                 platform::SettingsHelp().c_str());
    return parsed.help ? 0 : 2;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "updater-device: %s\n", parsed.error.c_str());
    return 2;
  }
  if (parsed.remaining[0] == "create") {
    std::error_code ec;
    fs::create_directories(parsed.settings.deviceRoot, ec);
  }
  platform::Result<platform::Device> device = platform::Device::Open(parsed.settings.deviceRoot);
  if (!device.ok()) {
    std::fprintf(stderr, "updater-device: %s\n", device.status().message().c_str());
    return 2;
  }
  return parsed.remaining[0] == "create" ? Create(*device) : Boot(*device);
}
