// A device with copy.exe installed in the client's folder and its boot shortcut, as
// updater-device makes it, and what the tests read back from it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/startup_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

inline constexpr const char* kCopierFolder = "Program Files/Updater";

inline void InstallCopier(const TempDevice& t) {
  t.MakeFolder(kCopierFolder);
  std::filesystem::copy_file(COPY_EXE, t.Host(std::string(kCopierFolder) + "/copy.exe"));
  EXPECT_TRUE(platform::CreateShortcut(t.device(), u"\\Windows\\StartUp\\Updater copy.lnk",
                                       u"\"\\Program Files\\Updater\\copy.exe\"")
                  .ok());
}

// copy.exe of the device, run as the boot runs it.
inline ProgramRun RunCopier(const TempDevice& t, std::vector<std::pair<std::string, std::string>> environment = {}) {
  environment.emplace_back("UPDATER_DEVICE_ROOT", t.root().string());
  return RunProgram(t.Host(std::string(kCopierFolder) + "/copy.exe"), {}, "", environment);
}

// Every file of the device but copy.exe, its shortcut, the lock and the activity log.
inline std::string ProductFiles(const TempDevice& t) {
  const std::string own = std::string(kCopierFolder) + "/";
  std::istringstream all(t.Listing());
  std::string out;
  for (std::string line; std::getline(all, line);) {
    if (line == own + "copy.exe" || line == "Windows/updater.lock" || line == "updater.log" ||
        line == "Windows/StartUp/Updater copy.lnk")
      continue;
    out += line + "\n";
  }
  return out;
}

// The messages of the activity log, without their times (its text is ASCII here).
inline std::vector<std::string> LogMessages(const TempDevice& t) {
  const std::string bytes = t.Read("updater.log");
  std::vector<std::string> messages;
  if (bytes == "<missing>") return messages;
  std::string line;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] != '\n') {
      line += bytes[i];
      continue;
    }
    // "H:M:S: message "
    size_t colon = line.find(':');
    for (int more = 2; more > 0 && colon != std::string::npos; --more) colon = line.find(':', colon + 1);
    const bool wellFormed = colon != std::string::npos && line.size() >= colon + 3 && line.back() == ' ';
    messages.push_back(wellFormed ? line.substr(colon + 2, line.size() - colon - 3) : "<malformed: " + line + ">");
    line.clear();
  }
  return messages;
}
