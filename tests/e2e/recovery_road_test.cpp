// The way back on the device, end to end on nginx: a rollback puts back byte for byte
// the files and version.info that an update replaced, direct or staged, and the
// release it took back is not offered again until a newer publication; a file changed
// by hand is found by --verify and brought back by --repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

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

  static std::multiset<std::string> SortedLines(const std::string& text) {
    std::multiset<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.insert(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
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

// A rollback that would be undone or could not be done now says why and changes
// nothing: a staged installation waiting for the reset would go in place over what it
// puts back, and a program of the product runs.
TEST_F(RecoveryRoad, ARollbackThatMustWaitChangesNothing) {
  const ProgramRun updated = Client(nginx->address());
  ASSERT_EQ(updated.status, 0) << updated.output;
  const std::map<std::string, std::string> version2 = ProductFiles();
  {
    device.Write("Windows/Temp/postresetcopy.ini", "x.dll\n\\Program Files\\Viewer\\\n");
    device.Write("Windows/Temp/x.dll", "staged");
    const ProgramRun waits = Recover("--rollback");
    EXPECT_EQ(waits.status, 5) << waits.output;
    EXPECT_NE(waits.output.find("x.dll waits for a Soft-Reset"), std::string::npos) << waits.output;
    EXPECT_EQ(ProductFiles(), version2);
    fs::remove(device.Host("Windows/Temp/postresetcopy.ini"));
  }
  {
    const std::string program = work.Host(Exe()).string();
    fs::copy_file("/bin/sleep", program);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::execl(program.c_str(), Exe().c_str(), "60", nullptr);
      ::_exit(127);
    }
    // Until the child runs the program, the process list names the test.
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(sleeper) + "/exe").filename() != Exe(); ++i)
      ::usleep(10000);
    const ProgramRun running = Recover("--rollback");
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(running.status, 3) << running.output;
    EXPECT_NE(running.output.find(Exe() + " is running"), std::string::npos) << running.output;
    EXPECT_EQ(ProductFiles(), version2);
  }
  EXPECT_EQ(Recover("--rollback").status, 0);
  EXPECT_EQ(Product(Exe()), Exe() + " of 1");
}

// A signed device: the last manifest it accepted lists every file's size and digest.
class VerifiedRecoveryRoad : public RecoveryRoad {
 protected:
  void SetUp() override {
    RecoveryRoad::SetUp();
    if (HasFatalFailure()) return;
    work.MakeFolder("key");
    const std::string secret = work.Host("key/updater.key").string();
    const std::string pub = work.Host("key/updater.pub").string();
    ASSERT_EQ(Tool("updater-publish", {"keygen", "--secret-key", secret, "--public-key", pub}).status, 0);
    for (const auto& [product, release, layout, version] :
         {std::tuple{"DI2003_vudazid_Ode_300", "client1", "client.layout", "0.01"},
          std::tuple{"Viewer", "release2", "viewer.layout", "1.10"}})
      ASSERT_EQ(Tool("updater-publish", {"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                         "--product", product, "--version", version, "--server-root",
                                         server.root().string(), "--secret-key", secret})
                    .status,
                0);
    ASSERT_EQ(Tool("updater-device", {"--device-root", device.root().string(), "install-client", "--public-key", pub}).status, 0);
    // Published a while ago: the client keeps only manifests that cannot change unseen.
    const fs::file_time_type then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(server.root()))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), then);
  }
};

// Files changed by hand (another content of the same size, another size, removed) are
// each named by --verify; --repair brings them back as published and nothing else, and
// keeps the way back to what the last update replaced.
TEST_F(VerifiedRecoveryRoad, VerifyNamesEachFileChangedByHandAndRepairBringsItBack) {
  const ProgramRun nothingKept = Recover("--verify");
  EXPECT_EQ(nothingKept.status, 1) << nothingKept.output;
  EXPECT_NE(nothingKept.output.find("no accepted manifest of Viewer is kept"), std::string::npos) << nothingKept.output;

  const std::map<std::string, std::string> version1 = ProductFiles();
  const ProgramRun updated = Client(nginx->address());
  ASSERT_EQ(updated.status, 0) << updated.output;
  const std::map<std::string, std::string> version2 = ProductFiles();
  const ProgramRun sound = Recover("--verify");
  EXPECT_EQ(sound.status, 0) << sound.output;
  EXPECT_NE(sound.output.find("Every installed file of Viewer is as its last accepted manifest lists it. (5 files)"),
            std::string::npos)
      << sound.output;

  const struct {
    const char* file;
    const char* named;
  } changed[] = {
      {"Program Files/Viewer/data/viewer.cfg", "\\Program Files\\Viewer\\data\\viewer.cfg"},
      {"Program Files/Viewer/forms/form1.tpl", "\\Program Files\\Viewer\\forms\\form1.tpl"},
      {"Windows/viewer.dll", "\\windows\\viewer.dll"},
  };
  device.Write(changed[0].file, std::string(Product("data/viewer.cfg").size(), 'x'));  // the same size
  device.Write(changed[1].file, "edited");
  fs::remove(device.Host(changed[2].file));
  const ProgramRun differs = Recover("--verify");
  EXPECT_EQ(differs.status, 10) << differs.output;
  for (const auto& c : changed)
    EXPECT_NE(differs.output.find(std::string("Error, ") + c.named + " differs from the last accepted manifest."),
              std::string::npos)
        << c.file << "\n" << differs.output;
  EXPECT_NE(differs.output.find("it is missing"), std::string::npos) << differs.output;
  EXPECT_EQ(differs.output.find(Exe() + " differs"), std::string::npos) << differs.output;

  const ProgramRun repaired = Recover("--repair");
  EXPECT_EQ(repaired.status, 0) << repaired.output;
  // Every file as published; version.info claims the same versions (in the order the
  // installation writes its lines).
  std::map<std::string, std::string> now = ProductFiles(), expected = version2;
  EXPECT_EQ(SortedLines(now["Program Files/Viewer/version.info"]), SortedLines(expected["Program Files/Viewer/version.info"]));
  now.erase("Program Files/Viewer/version.info");
  expected.erase("Program Files/Viewer/version.info");
  EXPECT_EQ(now, expected);
  EXPECT_EQ(Recover("--verify").status, 0);
  // The way back is still to version 1, not to the files changed by hand.
  const ProgramRun rolled = Recover("--rollback");
  EXPECT_EQ(rolled.status, 0) << rolled.output;
  EXPECT_EQ(ProductFiles(), version1);
}

}  // namespace
