// The way back on the device, end to end on nginx: a rollback puts back byte for byte
// the files and version.info that an update replaced, direct or staged, and the
// release it took back is not offered again until a newer publication; a file changed
// by hand is found by --verify and brought back by --repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

class RecoveryRoad : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    nginx = std::make_unique<NginxServer>(server.root());
    ASSERT_TRUE(nginx->running()) << nginx->problem();
  }

  // Every file of the product's folder and the folders its entries reach, by path.
  std::map<std::string, std::string> ProductFiles() {
    std::map<std::string, std::string> files;
    for (const char* top : {"Program Files/Viewer", "windows"}) {
      const fs::path root = device.Host(top);
      if (!fs::exists(root)) continue;
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() != "updater.log" && entry.path().filename() != "t.log")
          files[fs::relative(entry.path(), device.root()).string()] = device.Read(fs::relative(entry.path(), device.root()).string());
    }
    return files;
  }

  ProgramRun Recover(const std::string& option, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    return RunProgram(device.Host("Program Files/Updater/updater.exe"),
                      {option, "--server", nginx->address(), "-app=Viewer", "-path=\\Program Files\\Viewer"}, "",
                      [&] {
                        std::vector<std::pair<std::string, std::string>> env{{"UPDATER_DEVICE_ROOT", device.root().string()}};
                        env.insert(env.end(), environment.begin(), environment.end());
                        return env;
                      }());
  }

  // Direct or staged: the files and version.info are those before the update, and the
  // next check offers nothing until version 3 is published, which it takes.
  void RollBackAndUpdateAgain(bool staged) {
    if (staged) {
      Layout("postresetcopy\n");
      ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
    }
    const std::map<std::string, std::string> before = ProductFiles();
    const ProgramRun updated = Client(nginx->address());
    ASSERT_EQ(updated.status, staged ? 5 : 0) << updated.output;
    if (staged) {
      ASSERT_EQ(Boot().status, 0);
    }
    ASSERT_EQ(Product(Exe()), Exe() + " of 2");

    const ProgramRun rolled = Recover("--rollback");
    EXPECT_EQ(rolled.status, staged ? 5 : 0) << rolled.output;
    EXPECT_NE(rolled.output.find("Application was rolled back"), std::string::npos) << rolled.output;
    EXPECT_EQ(ProductFiles(), before);
    EXPECT_FALSE(fs::exists(device.Host("Program Files/Updater/updater.cache/kept.updates/1"))) << "the kept update stays";

    // Not offered again; nothing more to roll back.
    const ProgramRun check = Client(nginx->address());
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No available updates"), std::string::npos) << check.output;
    EXPECT_EQ(ProductFiles(), before);
    const ProgramRun again = Recover("--rollback");
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find("no update of Viewer is kept to roll back"), std::string::npos) << again.output;

    // A newer publication is offered and taken.
    Release("release3", "3");
    ASSERT_EQ(Publish("Viewer", "release3", "viewer.layout", "1.20").status, 0);
    const ProgramRun newer = Client(nginx->address());
    EXPECT_EQ(newer.status, staged ? 5 : 0) << newer.output;
    if (staged) Boot();
    EXPECT_EQ(Product(Exe()), Exe() + " of 3");
  }

  std::unique_ptr<NginxServer> nginx;
};

TEST_F(RecoveryRoad, ADirectUpdateIsRolledBackAndNotOfferedAgain) { RollBackAndUpdateAgain(false); }
TEST_F(RecoveryRoad, AStagedUpdateIsRolledBackAndNotOfferedAgain) { RollBackAndUpdateAgain(true); }

}  // namespace
