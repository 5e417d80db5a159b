// Release files spelt with capitals, served by nginx, which matches names exactly: the
// client asks for every server file in lower case, so a file the publisher stored under
// its release spelling would be missing for every device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

class LetterCaseRoad : public RoadTest {};

// The client's own update runs first: a SelfUpdate.exe that no device can fetch would
// stop every update of every product.
TEST_F(LetterCaseRoad, TheClientsOwnUpdateAndAProductFileWithCapitalsArrive) {
  work.MakeFolder("client2");
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    fs::copy_file(kPrograms / program, work.Host(std::string("client2/") + program));
  {
    // New bytes that change nothing of how it runs.
    std::ofstream grown(work.Host("client2/SelfUpdate.exe"), std::ios::binary | std::ios::app);
    grown << "a new SelfUpdate.exe";
  }
  const std::string selfUpdate = work.Read("client2/SelfUpdate.exe");
  ASSERT_EQ(Publish("DI2003_vudazid_Ode_300", "client2", "client.layout", "0.02").status, 0);

  work.Write("release2/ReadMe.TXT", "the notes of 2");
  Layout("");
  std::string layout = work.Read("viewer.layout");
  layout.replace(layout.find("bin \\windows\\viewer.dll\n"), 0, "bin ReadMe.TXT\n");
  work.Write("viewer.layout", layout);
  const ProgramRun published = Publish("Viewer", "release2", "viewer.layout", "1.20");
  ASSERT_EQ(published.status, 0) << published.output;

  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Application was successfully updated."), std::string::npos) << run.output;
  EXPECT_EQ(device.Read("Program Files/Updater/SelfUpdate.exe"), selfUpdate);
  EXPECT_NE(device.Read("Program Files/Updater/version.info").find("<FILE>selfupdate.exe\t0.02\r\n"), std::string::npos)
      << device.Read("Program Files/Updater/version.info");
  EXPECT_EQ(Product("readme.txt"), "the notes of 2");
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(Temp(), "");
}

}  // namespace
