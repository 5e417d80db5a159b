// Booting the device: every program named by a shortcut in the Startup folder is run,
// in shortcut name order, each to its end, with the device root handed down. A
// program that cannot start, or ends with a status other than 0, is a problem.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"

namespace platform {

struct BootStep {
  std::u16string shortcut;
  std::u16string program;
  int exitCode = 0;
  // Empty when the program ran and ended with status 0; else what went wrong, for
  // example "copy.exe exited with status 1".
  std::string problem;
};

std::vector<BootStep> BootDevice(const Device& device);

// A warm reboot: the reboot command of a real device when one is given, else the
// simulated boot of the device folder. The problems met, one line each.
struct WarmReboot {
  bool realReboot = false;  // the command ran: the device itself restarts everything
  std::vector<std::string> problems;
};
WarmReboot RebootDevice(const Device& device, const std::optional<std::string>& rebootCommand);

}  // namespace platform
