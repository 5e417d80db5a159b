/*
 * Runs the Startup shortcuts one after another and turns what went wrong into lines of text.
 * RebootDevice either hands over to the given shell command or calls BootDevice, never both. A
 * step that fails is recorded and the next shortcut still runs.
 */
#include "platform/boot.h"

#include <cstdlib>

#include "platform/device_path.h"
#include "platform/processes.h"
#include "platform/startup_folder.h"
#include "platform/text.h"

namespace platform {

std::vector<BootStep> BootDevice(const Device& device) {
  std::vector<BootStep> steps;
  const std::u16string folder(kStartupFolder);
  Result<std::vector<FolderEntry>> entries = device.ListFolder(folder + u"\\*.lnk");
  // A folder that cannot be listed gives no steps, so RebootDevice has no problem to report for
  // it.
  if (!entries.ok()) return steps;
  for (const FolderEntry& entry : *entries) {
    if (entry.isFolder) continue;
    BootStep step;
    step.shortcut = entry.name;
    // A shortcut is its target's length and text: what is larger is none.
    Result<std::string> bytes = device.ReadFile(folder + u"\\" + entry.name, std::int64_t{64} << 10);
    // A failed read and a text that does not parse end alike: nothing is started.
    std::optional<std::u16string> target = bytes.ok() ? ShortcutTarget(*bytes) : std::nullopt;
    if (!target) {
      step.problem = "not a shortcut";
      steps.push_back(step);
      continue;
    }
    ShortcutCommand command = SplitShortcutTarget(*target);
    step.program = command.program;
    Result<pid_t> pid = StartProcess(device.HostPath(command.program), command.arguments,
                                     {{"UPDATER_DEVICE_ROOT", device.Root().string()}});
    if (!pid.ok()) {
      // exitCode stays 0 here and when the wait fails, so only an empty problem means success.
      step.problem = pid.error().message();
    } else {
      // Waiting keeps the programs from overlapping: copy.exe does not wait for the device lock
      // and exits with status 3 when another run holds it.
      Result<int> code = WaitForProcess(*pid);
      if (!code.ok()) {
        step.problem = code.error().message();
      } else {
        step.exitCode = *code;
        if (*code != 0)
          step.problem = ToDisplayUtf8(DevicePathLeaf(command.program)) + " exited with status " + std::to_string(*code);
      }
    }
    steps.push_back(step);
  }
  return steps;
}

WarmReboot RebootDevice(const Device& device, const std::optional<std::string>& rebootCommand) {
  WarmReboot reboot;
  if (rebootCommand) {
    reboot.realReboot = true;
    // A shell that could not be started gives a nonzero result too.
    if (std::system(rebootCommand->c_str()) != 0) reboot.problems.push_back("the reboot command failed");
    return reboot;
  }
  for (const BootStep& step : BootDevice(device))
    if (!step.problem.empty()) reboot.problems.push_back("boot: " + ToDisplayUtf8(step.shortcut) + ": " + step.problem);
  return reboot;
}

}  // namespace platform
