// Booting the device: every program named by a shortcut in the Startup folder is run,
// in shortcut name order, each to its end, with the device root handed down.
#pragma once

#include <string>
#include <vector>

#include "platform/device.h"

namespace platform {

struct BootStep {
  std::u16string shortcut;
  std::u16string program;
  int exitCode = 0;
  std::string problem;  // empty when the program ran
};

std::vector<BootStep> BootDevice(const Device& device);

}  // namespace platform
