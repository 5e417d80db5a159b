// The whole road with patches: the publisher writes them, nginx serves them, the client
// rebuilds the product's program from the version it has installed. The whole file on
// the server is spoilt where a patch must be used, so that a run which asked for it
// would be refused.
#include <random>

#include "tests/e2e/road_fixture.h"

namespace {

namespace fs = std::filesystem;

class PatchRoad : public RoadTest {
 protected:
  // A program of 256 KiB; each build changes a few blocks of the one before.
  static std::string Build(int number) {
    std::mt19937 random(11);
    std::string bytes(256 << 10, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (int build = 2; build <= number; ++build)
      for (int block = 0; block < 3; ++block)
        std::fill_n(bytes.begin() + (build * 13 + block * 60) * 1024, 700, static_cast<char>('A' + build));
    return bytes;
  }
  // Release 2 with the program of `number`, published as `version`.
  void PublishBuild(int number, const std::string& version) {
    const std::string folder = "build" + std::to_string(number);
    fs::copy(work.Host("release2"), work.Host(folder), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    work.Write(folder + "/" + Exe(), Build(number));
    const ProgramRun published = Publish("Viewer", folder, "viewer.layout", version);
    ASSERT_EQ(published.status, 0) << published.output;
  }
  void SpoilWholeFile() {
    std::string bytes = server.Read("auto_update/Viewer/" + Exe());
    bytes[bytes.size() / 2] ^= 1;
    server.Write("auto_update/Viewer/" + Exe(), bytes);
  }
  std::string Log() const {
    std::string log = device.Read("updater.log");
    std::erase(log, '\0');  // its ASCII text out of UTF-16
    return log;
  }
};

TEST_F(PatchRoad, TheClientRebuildsFromThePublishersPatchesAndFallsBackWhole) {
  PublishBuild(1, "1.20");
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  ProgramRun run = Client(nginx.address());
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(Product(Exe()) == Build(1));

  // From the version installed: the spoilt whole file is never asked for.
  PublishBuild(2, "1.30");
  SpoilWholeFile();
  run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Product(Exe()) == Build(2));
  EXPECT_EQ(Log().find("whole file for"), std::string::npos) << Log();

  // From two versions back, which the publisher kept beside the server folder.
  PublishBuild(3, "1.40");
  SpoilWholeFile();
  device.Write("Program Files/Viewer/" + Exe(), Build(1));
  run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Product(Exe()) == Build(3));
  EXPECT_EQ(Log().find("whole file for"), std::string::npos) << Log();

  // An installed file changed on the device matches no patch: the whole file comes.
  PublishBuild(4, "1.50");
  device.Write("Program Files/Viewer/" + Exe(), Build(3) + "changed here");
  run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Product(Exe()) == Build(4));
  EXPECT_NE(Log().find("whole file for " + Exe() + ": the installed file"), std::string::npos) << Log();
}

}  // namespace
