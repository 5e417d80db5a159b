// The application object of the graphical client: creates the document, the frame
// with its screens, runs the document's start-up and the event loop.
#pragma once

#include <string>

#include "platform/device.h"
#include "updater/resources/string_table.h"

class CUpdaterApp {
 public:
  struct Outcome {
    int status = 0;
    bool resetRequested = false;
  };

  CUpdaterApp(const platform::Device& device, const StringTable& strings, std::u16string commandLine);
  // Runs the client to its end.
  Outcome Run(int& argc, char** argv);

 private:
  const platform::Device& m_device;
  const StringTable& m_strings;
  const std::u16string m_commandLine;
};
