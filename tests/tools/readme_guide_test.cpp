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

// The README as the tests read it.
struct ReadmeText {
  ReadmeText() {
    std::ifstream readme(README_FILE);
    read = static_cast<bool>(readme);
    std::ostringstream all;
    all << readme.rdbuf();
    text = all.str();
  }
  const std::string& str() const { return text; }
  bool read = false;
  std::string text;
};

const std::filesystem::path kPrograms = PROGRAMS_DIR;

// The first block of `language` under the heading, or empty.
std::string ShellBlockUnder(const std::string& markdown, const std::string& heading, const std::string& language = "sh") {
  const size_t at = markdown.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const size_t open = markdown.find("\n```" + language + "\n", at);
  const size_t nextHeading = markdown.find("\n## ", at + 1);
  if (open == std::string::npos || (nextHeading != std::string::npos && open > nextHeading)) return {};
  const size_t body = open + 5 + language.size();
  const size_t close = markdown.find("\n```\n", body - 1);
  return close == std::string::npos ? std::string() : markdown.substr(body, close + 1 - body);
}

// Runs the README's blocks saved in `folder` ("source ./guide.sh && ..."), as a person
// would type them there: the programs on PATH, nginx's port in PORT, none of the client's
// settings of this process's environment, and `more`.
ProgramRun RunBlocks(const TempDevice& folder, const std::string& sources, const NginxServer& nginx,
                     std::vector<std::pair<std::string, std::string>> more = {}) {
  const char* path = std::getenv("PATH");
  std::vector<std::pair<std::string, std::string>> environment{
      {"PATH", kPrograms.string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"PORT", std::to_string(nginx.port())},
      {"UPDATER_DEVICE_ROOT", ""},
      {"UPDATER_SERVER", ""},
      {"UPDATER_UI", ""},
      {"UPDATER_UNATTENDED", ""},
      {"UPDATER_CHANNEL", ""},
      {"UPDATER_NOW", ""}};
  environment.insert(environment.end(), more.begin(), more.end());
  return RunProgram("/bin/bash", {"-euo", "pipefail", "-c", "cd \"$1\" && " + sources, "guide", folder.root().string()},
                    "", environment);
}

TEST(ReadmeGuide, PublishingStepByStepRunsAsTyped) {
  const ReadmeText text;
  ASSERT_TRUE(text.read) << README_FILE;
  const std::string guide = ShellBlockUnder(text.str(), "## Publishing a product, step by step");
  ASSERT_NE(guide.find("updater-publish"), std::string::npos) << "no guide found in " << README_FILE;

  TempDevice folder;
  folder.Write("guide.sh", guide);
  NginxServer nginx(folder.Host("www"));
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = RunBlocks(folder, "source ./guide.sh", nginx);
  ASSERT_EQ(run.status, 0) << guide << "\n" << run.output;
  EXPECT_EQ(folder.Read("device/Program Files/Viewer/viewer.exe"), "viewer, version 2\n") << run.output;
  EXPECT_NE(run.output.find("files: 0 new, 1 changed, 1 kept; a device on 1.00 downloads 18 B (1 file)"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(folder.Exists("www/auto_update/DI2003_vudazid_Ode_300/update.info.minisig"));
}

// Phased releases, a halt and a resume, and a channel ahead of the default one, after the
// guide, as typed: a tester's device takes the channel's release.
TEST(ReadmeGuide, PhasedReleasesHaltsAndChannelsRunAsTyped) {
  const ReadmeText text;
  ASSERT_TRUE(text.read) << README_FILE;
  const std::string guide = ShellBlockUnder(text.str(), "## Publishing a product, step by step");
  const std::string phased = ShellBlockUnder(text.str(), "### Phased releases, halts and channels");
  ASSERT_NE(phased.find("updater-publish halt"), std::string::npos) << "no phased releases found in " << README_FILE;

  TempDevice folder;
  folder.Write("guide.sh", guide + phased);
  NginxServer nginx(folder.Host("www"));
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = RunBlocks(folder, "source ./guide.sh", nginx);
  ASSERT_EQ(run.status, 0) << phased << "\n" << run.output;
  EXPECT_NE(run.output.find("halted the rollout of Viewer 1.20"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("resumed the rollout of Viewer 1.20"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("viewer, version 3\n"), std::string::npos) << run.output;
  EXPECT_EQ(folder.Read("device/Program Files/Viewer/viewer.exe"), "viewer, beta\n") << run.output;
  const std::string manifest = folder.Read("www/auto_update/Viewer/update.info");
  EXPECT_NE(manifest.find("<rollout>50 "), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("<rollout-halted>"), std::string::npos) << manifest;
  EXPECT_NE(folder.Read("www/auto_update/Viewer~beta/update.info").find("<product>Viewer~beta"), std::string::npos);
}

// The build job's road: after the guide, a fresh folder published with the live manifest
// and uploaded with rclone to a local folder remote, which nginx serves with the README's
// cache headers; the device then updates from it.
TEST(ReadmeGuide, ABuildJobUploadsWithRcloneAsTyped) {
  const ReadmeText text;
  ASSERT_TRUE(text.read) << README_FILE;
  const std::string guide = ShellBlockUnder(text.str(), "## Publishing a product, step by step");
  const std::string job = ShellBlockUnder(text.str(), "### Publishing from a build job");
  const std::string headers = ShellBlockUnder(text.str(), "### Publishing from a build job", "nginx");
  ASSERT_NE(job.find("rclone copy"), std::string::npos) << "no build job's road found in " << README_FILE;
  ASSERT_NE(headers.find("Cache-Control"), std::string::npos) << "no cache headers found in " << README_FILE;

  TempDevice folder;
  folder.Write("guide.sh", guide);
  folder.Write("job.sh", job);
  folder.Write("then.sh",
               "mkdir -p release && cp release2/* release/ && echo 'viewer, version 3' > release/viewer.exe\n"
               "source ./job.sh\n"
               "curl -fsS -D headers.txt -o /dev/null \"$UPDATES/auto_update/Viewer/update.info\"\n"
               "'device/Program Files/Updater/updater.exe' --device-root device --server \"127.0.0.1:$PORT\" "
               "--yes -app=Viewer '-path=\\Program Files\\Viewer'\n");
  folder.MakeFolder("www");
  NginxOptions options;
  options.serverConfiguration = headers;
  NginxServer nginx(folder.Host("www"), options);
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = RunBlocks(folder, "source ./guide.sh && source ./then.sh", nginx,
                                   {{"UPDATES", nginx.url()},
                                    // origin: the folder nginx serves, as a remote of rclone's configured by environment.
                                    {"RCLONE_CONFIG", folder.Host("rclone.conf").string()},
                                    {"RCLONE_CONFIG_ORIGIN_TYPE", "alias"},
                                    {"RCLONE_CONFIG_ORIGIN_REMOTE", folder.Host("www").string()}});
  ASSERT_EQ(run.status, 0) << job << "\n" << run.output;
  EXPECT_EQ(folder.Read("device/Program Files/Viewer/viewer.exe"), "viewer, version 3\n") << run.output;
  EXPECT_EQ(folder.Read("www/auto_update/Viewer/update.info"), folder.Read("out/auto_update/Viewer/update.info"));
  EXPECT_EQ(folder.Read("www/auto_update/Viewer/update.info.minisig"),
            folder.Read("out/auto_update/Viewer/update.info.minisig"));
  EXPECT_NE(folder.Read("headers.txt").find("Cache-Control: max-age=60"), std::string::npos) << folder.Read("headers.txt");
}

// The key rotation, after the guide: keys made, the set signed key by key and
// published, releases signed by the new release key with today's beside it, and the
// guide's device taking the new set and the update.
TEST(ReadmeGuide, ChangingTheKeysRunsAsTyped) {
  const ReadmeText text;
  ASSERT_TRUE(text.read) << README_FILE;
  const std::string guide = ShellBlockUnder(text.str(), "## Publishing a product, step by step");
  const std::string rotation = ShellBlockUnder(text.str(), "### Changing the keys");
  ASSERT_NE(rotation.find("keyset publish"), std::string::npos) << "no key rotation found in " << README_FILE;

  TempDevice folder;
  folder.Write("guide.sh", guide);
  folder.Write("rotation.sh", rotation);
  NginxServer nginx(folder.Host("www"));
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = RunBlocks(folder, "source ./guide.sh && source ./rotation.sh", nginx);
  ASSERT_EQ(run.status, 0) << rotation << "\n" << run.output;
  EXPECT_EQ(folder.Read("device/Program Files/Viewer/viewer.exe"), "viewer, version 3\n") << run.output;
  EXPECT_NE(run.output.find("updater key set\nversion 2\n"), std::string::npos) << run.output;
  EXPECT_TRUE(folder.Exists("www/auto_update/key_sets/2/update.keys"));
  EXPECT_TRUE(folder.Exists("www/auto_update/Viewer/update.info.release.minisig"));
}

}  // namespace
