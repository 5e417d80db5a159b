// Killed at every write, rename, delete and sync: a direct update, a staged update,
// the boot copy and the client's own update each leave every file old or new, a
// version.info that claims no file that is not in place, and a device that the next
// run (and boot) repairs without a partial file left anywhere. The programs are the
// real ones, built with the crash seam; UPDATER_CRASH_AT picks the write that kills.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "platform/device_lock.h"
#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKilled = 128 + 9;
constexpr int kMostCrashPoints = 400;  // a scenario that never ends would be a fault of its own

using Environment = std::vector<std::pair<std::string, std::string>>;

class Crash : public RoadTest {
 protected:
  enum class Scenario { Direct, Staged, BootCopy, SelfUpdate };

  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    nginx = std::make_unique<NginxServer>(server.root());
    ASSERT_TRUE(nginx->running()) << nginx->problem();
  }

  void PublishClientUpdate() {
    work.Write("client2/readme.txt", "the client's new notes");
    for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
      fs::copy_file(kPrograms / program, work.Host(std::string("client2/") + program));
    work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\nbin readme.txt\n");
    ASSERT_EQ(Publish("DI2003_vudazid_Ode_300", "client2", "client.layout", "0.02").status, 0);
  }

  void Snapshot() { fs::copy(device.root(), work.Host("pristine"), fs::copy_options::recursive); }
  void Restore() {
    for (const auto& entry : fs::directory_iterator(device.root())) fs::remove_all(entry.path());
    fs::copy(work.Host("pristine"), device.root(), fs::copy_options::recursive);
  }

  static Environment CrashAt(int n, const std::string& program) {
    return {{"UPDATER_CRASH_AT", std::to_string(n)}, {"UPDATER_CRASH_IN", program}};
  }

  // The product's files that version 2 changes, by device path under the product folder.
  std::vector<std::string> ChangedFiles() const {
    return {Exe(), "data/viewer.cfg", "forms/form1.tpl", "help/viewer.hlp"};
  }
  static std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // The versions a version.info claims, by file name.
  std::map<std::string, std::string> Claims(const std::string& versionFile) {
    std::map<std::string, std::string> claims;
    std::istringstream lines(device.Read(versionFile));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("<FILE>")) continue;
      const size_t tab = line.find('\t');
      std::string name = line.substr(6, tab - 6);
      name = name.substr(name.find_last_of('\\') == std::string::npos ? 0 : name.find_last_of('\\') + 1);
      claims[name] = line.substr(tab + 1, 4);
    }
    return claims;
  }

  // Every file old or new, and new wherever version.info says so.
  void ExpectOldOrNewAsClaimed(const std::string& what) {
    std::map<std::string, std::string> claims = Claims("Program Files/Viewer/version.info");
    for (const std::string& file : ChangedFiles()) {
      const std::string content = Product(file);
      const std::string name = Leaf(file);
      EXPECT_TRUE(content == name + " of 1" || content == name + " of 2") << what << ": " << file << " holds " << content;
      if (claims[name] == "1.10") {
        EXPECT_EQ(content, name + " of 2") << what << ": version.info claims " << file;
      }
    }
    const std::string readme = device.Read("Program Files/Updater/readme.txt");
    EXPECT_TRUE(readme == "<missing>" || readme == "the client's new notes") << what << ": " << readme;
    if (Claims("Program Files/Updater/version.info")["readme.txt"] == "0.02") {
      EXPECT_EQ(readme, "the client's new notes") << what << ": the client's version.info claims readme.txt";
    }
  }

  void ExpectRepaired(const std::string& what, bool clientUpdated) {
    for (const std::string& file : ChangedFiles()) EXPECT_EQ(Product(file), Leaf(file) + " of 2") << what;
    for (const auto& [name, version] : Claims("Program Files/Viewer/version.info"))
      if (name != "viewer.dll") {
        EXPECT_EQ(version, "1.10") << what << ": " << name;
      }
    if (clientUpdated) {
      EXPECT_EQ(device.Read("Program Files/Updater/readme.txt"), "the client's new notes") << what;
    }
    EXPECT_EQ(Temp(), "") << what;
    const std::string listing = device.Listing();
    EXPECT_EQ(listing.find(".~upd-"), std::string::npos) << what << ": a temporary file stays\n" << listing;
  }

  // Runs the scenario killed at every crash point in turn; the number of points.
  int RunEveryCrashPoint(Scenario scenario) {
    if (scenario == Scenario::SelfUpdate) PublishClientUpdate();
    if (scenario == Scenario::Staged || scenario == Scenario::BootCopy) {
      Layout("postresetcopy\n");
      EXPECT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
    }
    Snapshot();
    const std::string address = nginx->address();
    for (int n = 1; n <= kMostCrashPoints; ++n) {
      Restore();
      const std::string what = "killed at " + std::to_string(n);
      ProgramRun run;
      if (scenario == Scenario::BootCopy) {
        const ProgramRun staged = Client(address);
        EXPECT_EQ(staged.status, 5) << staged.output;
        run = Boot(CrashAt(n, "copy.exe"));
      } else {
        run = Client(address, "", CrashAt(n, "updater.exe"));
      }
      const bool killed = scenario == Scenario::BootCopy ? run.output.find("status 137") != std::string::npos
                                                         : run.status == kKilled;
      // What the device shows after the crash and a boot.
      Boot();
      ExpectOldOrNewAsClaimed(what);
      // The next run and boot repair it.
      const ProgramRun repair = Client(address);
      EXPECT_TRUE(repair.status == 0 || repair.status == 2 || repair.status == 5 || repair.status == 6)
          << what << "\n" << repair.output;
      Boot();
      ExpectRepaired(what, scenario == Scenario::SelfUpdate);
      if (!killed) return n;
      if (HasFailure()) return n;
    }
    ADD_FAILURE() << "still killed after " << kMostCrashPoints << " crash points";
    return kMostCrashPoints;
  }

  std::unique_ptr<NginxServer> nginx;
};

TEST_F(Crash, DirectUpdate) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::Direct)); }
TEST_F(Crash, StagedUpdate) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::Staged)); }
TEST_F(Crash, BootCopy) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::BootCopy)); }
TEST_F(Crash, TheClientsOwnUpdate) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::SelfUpdate)); }

// One run per device: while another run holds the device (a client, or copy.exe at
// the boot), a client changes nothing, not even what that run has in \windows\temp,
// and says why; once it has ended, the update goes through.
TEST_F(Crash, ASecondRunWaitsForNothingAndChangesNothing) {
  device.Write("Windows/Temp/.~upd-1-0.tmp", "the other run's download");
  device.Write("Windows/Temp/postresetcopy.ini", "x.dll\n\\Program Files\\Viewer\\\n");
  device.Write("Windows/Temp/x.dll", "staged by the other run");
  {
    platform::Result<platform::DeviceLock> other =
        platform::DeviceLock::Acquire(device.device());
    ASSERT_TRUE(other.ok()) << other.error().message();
    const std::string before = device.Listing();
    const ProgramRun run = Client(nginx->address());
    EXPECT_EQ(run.status, 7) << run.output;
    EXPECT_NE(run.output.find("another update is running"), std::string::npos) << run.output;
    EXPECT_EQ(device.Listing(), before);
    EXPECT_EQ(device.Read("Windows/Temp/.~upd-1-0.tmp"), "the other run's download");
  }
  // What the other run staged still waits for the reset.
  const ProgramRun run = Client(nginx->address());
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
}

}  // namespace
