// Runs the graphical client to its end.
#pragma once

#include <string>

#include "platform/device.h"
#include "updater/resources/string_table.h"

// Tells the caller how the graphical run ended: a status, 1 after a start-up error, and any reset
// request.
struct GraphicalRun {
  int status = 0;
  bool resetRequested = false;
};

GraphicalRun RunGraphicalClient(int& argc, char** argv, const platform::Device& device, const StringTable& strings,
                                const std::u16string& commandLine);
