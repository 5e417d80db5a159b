// The README's publishing guide, run as it stands: its shell block is taken from
// README.md and run in an empty folder with the built programs on PATH and nginx serving
// the folder it publishes into, so the guide cannot drift from what the tools do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

namespace {

const std::filesystem::path kPrograms = PROGRAMS_DIR;

// The first ```sh block under the heading, or empty.
std::string ShellBlockUnder(const std::string& markdown, const std::string& heading) {
  const size_t at = markdown.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const size_t open = markdown.find("\n```sh\n", at);
  const size_t nextHeading = markdown.find("\n## ", at + 1);
  if (open == std::string::npos || (nextHeading != std::string::npos && open > nextHeading)) return {};
  const size_t body = open + 7;
  const size_t close = markdown.find("\n```\n", body - 1);
  return close == std::string::npos ? std::string() : markdown.substr(body, close + 1 - body);
}

TEST(ReadmeGuide, PublishingStepByStepRunsAsTyped) {
  std::ifstream readme(README_FILE);
  ASSERT_TRUE(readme) << README_FILE;
  std::ostringstream text;
  text << readme.rdbuf();
  const std::string guide = ShellBlockUnder(text.str(), "## Publishing a product, step by step");
  ASSERT_NE(guide.find("updater-publish"), std::string::npos) << "no guide found in " << README_FILE;

  TempDevice folder;
  folder.Write("guide.sh", guide);
  NginxServer nginx(folder.Host("www"));
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const char* path = std::getenv("PATH");
  const ProgramRun run = RunProgram(
      "/bin/bash", {"-euo", "pipefail", "-c", "cd \"$1\" && source ./guide.sh", "guide", folder.root().string()}, "",
      {{"PATH", kPrograms.string() + ":" + (path ? path : "/usr/bin:/bin")},
       {"PORT", std::to_string(nginx.port())},
       {"UPDATER_DEVICE_ROOT", ""},
       {"UPDATER_SERVER", ""},
       {"UPDATER_UI", ""},
       {"UPDATER_UNATTENDED", ""}});
  ASSERT_EQ(run.status, 0) << guide << "\n" << run.output;
  EXPECT_EQ(folder.Read("device/Program Files/Viewer/viewer.exe"), "viewer, version 2\n") << run.output;
  EXPECT_NE(run.output.find("files: 0 new, 1 changed, 1 kept; a device on 1.00 downloads 18 B (1 file)"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(folder.Exists("www/auto_update/DI2003_vudazid_Ode_300/update.info.minisig"));
}

}  // namespace
