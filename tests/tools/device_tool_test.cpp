// Where updater-device takes the device's programs from: lib/updater beside its bin/
// folder when installed, its own folder in a build folder. The real tool is copied into
// a temporary tree beside stand-in programs, so that each file on the device tells the
// folder it came from.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPrograms = PROGRAMS_DIR;
constexpr const char* kDevicePrograms[] = {"updater.exe", "copy.exe", "SelfUpdate.exe"};

struct ProgramsCase {
  const char* name;
  std::vector<std::string> files;  // stand-in programs around the tool, which is bin/updater-device
  const char* from;                // the folder the device's programs come from; empty: none is found
};

void PrintTo(const ProgramsCase& c, std::ostream* out) { *out << c.name; }

class DeviceToolPrograms : public ::testing::TestWithParam<ProgramsCase> {};

TEST_P(DeviceToolPrograms, InstallTheClientFromTheFolderThatHoldsThemAll) {
  const ProgramsCase& c = GetParam();
  TempDevice tree;
  tree.MakeFolder("bin");
  fs::copy_file(kPrograms / "updater-device", tree.Host("bin/updater-device"));
  for (const std::string& file : c.files) tree.Write(file, file);
  const fs::path device = tree.Host("device");

  for (const char* command : {"create", "install-client"}) {
    SCOPED_TRACE(command);
    const ProgramRun run = RunProgram(tree.Host("bin/updater-device"), {"--device-root", device.string(), command});
    if (std::string(c.from).empty()) {
      EXPECT_EQ(run.status, 1) << run.output;
      // Both places are named, as the tool sees them.
      EXPECT_NE(run.output.find("looked in " + tree.Host("lib/updater").string() + " and in " +
                                tree.Host("bin").string()),
                std::string::npos)
          << run.output;
      EXPECT_FALSE(fs::exists(device)) << "a tool without its programs made the device";
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(tree.Read("device/Program Files/Updater/copy.exe"), std::string(c.from) + "/copy.exe");
    if (std::string(command) == "install-client") {
      for (const char* program : kDevicePrograms)
        EXPECT_EQ(tree.Read(std::string("device/Program Files/Updater/") + program),
                  std::string(c.from) + "/" + program);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeviceToolPrograms,
    ::testing::Values(
        ProgramsCase{"Installed", {"lib/updater/updater.exe", "lib/updater/copy.exe", "lib/updater/SelfUpdate.exe"},
                     "lib/updater"},
        ProgramsCase{"BuildFolder", {"bin/updater.exe", "bin/copy.exe", "bin/SelfUpdate.exe"}, "bin"},
        // A folder with some of the programs is not taken: the client would be installed half.
        ProgramsCase{"IncompleteInstallationFallsBackToItsOwnFolder",
                     {"lib/updater/copy.exe", "bin/updater.exe", "bin/copy.exe", "bin/SelfUpdate.exe"},
                     "bin"},
        ProgramsCase{"NeitherSaysWhereItLooked", {"lib/updater/copy.exe", "bin/SelfUpdate.exe"}, ""}),
    [](const ::testing::TestParamInfo<ProgramsCase>& info) { return std::string(info.param.name); });

// The log stays in its 16-bit format on the device; the tool prints it as UTF-8, so
// that grep finds a file name with letters beyond ASCII.
TEST(DeviceTool, LogPrintsTheDevicesLogAsUtf8) {
  TempDevice t;
  const std::string name = "gr\xc3\xbc\xc3\x9f.txt";
  activity::WriteLog(t.device(), u"installed " + platform::Widen(name));
  activity::WriteLog(t.device(), u"second line");
  const ProgramRun run = RunProgram(kPrograms / "updater-device", {"--device-root", t.root().string(), "log"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(": installed " + name + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(": second line\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\0'), std::string::npos);

  TempDevice empty;
  const ProgramRun none = RunProgram(kPrograms / "updater-device", {"--device-root", empty.root().string(), "log"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("updater.log"), std::string::npos) << none.output;
}

// The tool writes into the device as the programs do, beneath its root: a file or a
// folder of the device that is a link out of it takes nothing, the tool says which, and
// the file outside keeps its bytes.
TEST(DeviceTool, AnImageIsInstalledInsideTheDeviceOnly) {
  TempDevice image;
  image.Write("Program Files/Viewer/viewer.exe", "viewer");
  image.Write("Program Files/Viewer/data/viewer.cfg", "cfg");
  TempDevice outside;
  outside.Write("secret", "outside");
  auto install = [&](const TempDevice& device) {
    return RunProgram(kPrograms / "updater-device",
                      {"--device-root", device.root().string(), "install-image", image.root().string()});
  };

  TempDevice fileLink;
  fileLink.MakeFolder("Program Files/Viewer");
  fs::create_symlink(outside.Host("secret"), fileLink.Host("Program Files/Viewer/viewer.exe"));
  const ProgramRun throughFile = install(fileLink);
  EXPECT_EQ(throughFile.status, 1) << throughFile.output;
  EXPECT_NE(throughFile.output.find("cannot install Program Files\\Viewer\\viewer.exe"), std::string::npos)
      << throughFile.output;
  EXPECT_EQ(outside.Read("secret"), "outside");

  TempDevice folderLink;
  folderLink.MakeFolder("Program Files");
  fs::create_directory_symlink(outside.root(), folderLink.Host("Program Files/Viewer"));
  const ProgramRun throughFolder = install(folderLink);
  EXPECT_EQ(throughFolder.status, 1) << throughFolder.output;
  EXPECT_NE(throughFolder.output.find("leads through a link out of the device root"), std::string::npos)
      << throughFolder.output;
  EXPECT_EQ(outside.Listing(), "secret\n");
  EXPECT_EQ(outside.Read("secret"), "outside");

  TempDevice plain;
  const ProgramRun installed = install(plain);
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(plain.Read("Program Files/Viewer/viewer.exe"), "viewer");
  EXPECT_EQ(plain.Read("Program Files/Viewer/data/viewer.cfg"), "cfg");
}

// Every program says its version, wherever the option stands, and does nothing else.
TEST(DeviceTool, EveryProgramSaysItsVersion) {
  TempDevice t;
  const struct {
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"updater-device", {"--version"}},
      {"updater-device", {"--device-root", t.root().string(), "boot", "--version"}},
      {"updater.exe", {"-app=Viewer", "--version"}},
      {"copy.exe", {"--version"}},
      {"SelfUpdate.exe", {"--version"}},
      {"updater-publish", {"--version"}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram(kPrograms / c.program, c.arguments);
    EXPECT_EQ(run.status, 0) << c.program << ": " << run.output;
    EXPECT_EQ(run.output.substr(0, std::string(c.program).size() + 1), std::string(c.program) + " ") << run.output;
    EXPECT_NE(run.output.find(UPDATER_PROJECT_VERSION), std::string::npos) << run.output;
  }
  EXPECT_EQ(t.Listing(), "");  // booting nothing, creating nothing
}

}  // namespace
