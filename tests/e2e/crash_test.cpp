// Killed at every write, rename, delete and sync: a direct update, a staged update,
// the boot copy and the client's own update each leave every file old or new, a
// version.info that claims no file that is not in place, and a device that the next
// run (and boot) repairs without a partial file left anywhere. The programs are the
// real ones, built with the crash seam; UPDATER_CRASH_AT picks the write that kills.
//
// Cut off by a power cut after every change and sync: the same, from every state that
// the device's file system could hold after the cut (tests/e2e/power_cut.h), rebuilt
// from the power-cut log of the real programs (UPDATER_POWERCUT_LOG), each booted and
// run again; besides, the boot reports only what the cut lost, the hand-off of the
// client's own update is taken once, the kept manifests and a part kept from an
// earlier run are renewed and continued safely.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/device_lock.h"
#include "tests/e2e/power_cut.h"
#include "updater/verify/digest.h"
#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKilled = 128 + 9;
constexpr int kMostCrashPoints = 400;  // a scenario that never ends would be a fault of its own
// The states a scenario's power cuts leave that are booted and run again: beyond this
// those with every folder's unsynced changes all lost or all kept come first, the
// others are taken evenly over the cuts (PowerCutModel::Sample).
constexpr size_t kMostPowerCutStates = 160;

using Environment = std::vector<std::pair<std::string, std::string>>;

class Crash : public RoadTest {
 protected:
  enum class Scenario { Direct, Staged, BootCopy, SelfUpdate, KeptManifests, Resume };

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
    std::vector<std::string> files{Exe(), "data/viewer.cfg", "forms/form1.tpl", "help/viewer.hlp"};
    if (withGuide_) files.push_back("guide/en/guide.hlp");
    return files;
  }
  // Version 2 also brings a file in two folders of its own, which the update makes.
  void PublishWithGuide(const std::string& extra) {
    withGuide_ = true;
    work.Write("release2/guide.hlp", guide_);
    Layout(extra);
    work.Write("viewer.layout", work.Read("viewer.layout") + "group user Guide\nusr guide\\en\\guide.hlp\n");
    newVersion_ = "1.20";
    const ProgramRun published = Publish("Viewer", "release2", "viewer.layout", newVersion_);
    ASSERT_EQ(published.status, 0) << published.output;
  }
  static std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // A version of a file that version 2 brought (its files changed in 1.10, the guide in 1.20).
  bool IsNew(const std::string& version) const { return version == "1.10" || version == newVersion_; }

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
      const std::string old = file.starts_with("guide/") ? "<missing>" : name + " of 1";
      EXPECT_TRUE(content == old || content == NewContent(name)) << what << ": " << file << " holds " << content.substr(0, 40);
      if (IsNew(claims[name])) {
        EXPECT_TRUE(content == NewContent(name)) << what << ": version.info claims " << file;
      }
    }
    const std::string readme = device.Read("Program Files/Updater/readme.txt");
    EXPECT_TRUE(readme == "<missing>" || readme == "the client's new notes") << what << ": " << readme;
    if (Claims("Program Files/Updater/version.info")["readme.txt"] == "0.02") {
      EXPECT_EQ(readme, "the client's new notes") << what << ": the client's version.info claims readme.txt";
    }
  }

  void ExpectRepaired(const std::string& what, bool clientUpdated) {
    for (const std::string& file : ChangedFiles()) EXPECT_TRUE(Product(file) == NewContent(Leaf(file))) << what << ": " << file;
    for (const auto& [name, version] : Claims("Program Files/Viewer/version.info"))
      if (name != "viewer.dll") {
        EXPECT_TRUE(IsNew(version)) << what << ": " << name << " " << version;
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

  void AgeServerFiles(std::chrono::seconds age) {
    const fs::file_time_type then = fs::file_time_type::clock::now() - age;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(server.root()))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), then);
  }

  // What a run cut short while it downloaded the guide leaves in the client's kept
  // state: the first half of its bytes, and the record that vouches for them (as nginx
  // names the file's version: its time and size in hexadecimal). The part's name.
  std::string KeepHalfOfTheGuide(const std::string& address) {
    const std::string url = "http://" + address + "/auto_update/Viewer/guide.hlp";
    const std::string stem = verify::Sha256Hex(url).substr(0, 32);
    const fs::path served = server.Host("auto_update/Viewer/guide.hlp");
    struct stat st {};
    EXPECT_EQ(::stat(served.c_str(), &st), 0);
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%zx\"", static_cast<unsigned long long>(st.st_mtime), guide_.size());
    const size_t held = guide_.size() / 2;
    const std::string folder = "Program Files/Updater/updater.cache/partial/";
    device.Write(folder + stem + ".part", guide_.substr(0, held));
    device.Write(folder + stem + ".record", "updater-partial 1\nurl " + url + "\nsize " + std::to_string(guide_.size()) +
                                                "\nsha256 " + verify::Sha256Hex(guide_) + "\nvalidator " + etag +
                                                "\nheld " + std::to_string(held) + "\n");
    return stem + ".part";
  }

  // What the staged file of this name holds.
  std::string NewContent(const std::string& name) const {
    if (name == "readme.txt") return "the client's new notes";
    if (name.ends_with(".exe") && !name.starts_with("viewer")) return device.Read("Program Files/Updater/" + name);
    if (name == "guide.hlp") return guide_;
    return name + " of 2";
  }

  // A boot after a power cut reports only what the cut really lost: a staged file gone
  // from \windows\temp whose target does not hold it. Nothing staged is refused or
  // fails to go in place.
  void ExpectTrueReport(const std::string& what, const ProgramRun& boot) {
    std::istringstream lines(boot.output);
    const std::string dropped = "copy.exe: post reset copy dropped: ";
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("copy.exe: ")) continue;
      if (!line.starts_with(dropped)) {
        ADD_FAILURE() << what << ": " << line;
        continue;
      }
      const size_t to = line.find(" to ", dropped.size());
      const size_t end = line.find(": ", to);
      ASSERT_TRUE(to != std::string::npos && end != std::string::npos) << line;
      const std::string name = line.substr(dropped.size(), to - dropped.size());
      std::string folder = line.substr(to + 4, end - to - 4);
      std::replace(folder.begin(), folder.end(), '\\', '/');
      while (folder.find("//") != std::string::npos) folder.replace(folder.find("//"), 2, "/");
      EXPECT_NE(device.Read(folder.substr(1) + name), NewContent(name)) << what << ": reported lost, but in place: " << line;
    }
  }

  // Runs the scenario once, recording it, then boots and runs again every state that a
  // power cut after one of its changes or syncs could leave; the number of states run.
  size_t RunEveryPowerCut(Scenario scenario) {
    const std::string address = nginx->address();
    if (scenario == Scenario::SelfUpdate) PublishClientUpdate();
    if (scenario == Scenario::KeptManifests) {
      // An earlier check kept the manifests; the update finds the product's changed.
      AgeServerFiles(std::chrono::hours(2));
      const ProgramRun check = Client(address, "", {}, {"--check"});
      EXPECT_TRUE(fs::is_directory(device.Host("Program Files/Updater/updater.cache"))) << check.output;
    }
    // A guide large enough that a download of it cut short keeps its part for the next run.
    if (scenario == Scenario::Resume) guide_ += std::string(300 << 10, 'g');
    if (scenario == Scenario::Staged || scenario == Scenario::BootCopy)
      PublishWithGuide("postresetcopy\n");
    else
      PublishWithGuide("");
    // Published a while ago, so that the client keeps the manifests it reads (a file
    // changed within the second of the answer might change again unseen).
    AgeServerFiles(std::chrono::hours(1));
    if (scenario == Scenario::BootCopy) {
      const ProgramRun staged = Client(address);
      EXPECT_EQ(staged.status, 5) << staged.output;
    }
    std::string partName;
    if (scenario == Scenario::Resume) partName = KeepHalfOfTheGuide(address);
    Snapshot();
    PowerCutModel model(device.root(), work.Host("pristine"));
    const Environment recording{{"UPDATER_POWERCUT_LOG", work.Host("powercut.log").string()}};
    const ProgramRun recorded = scenario == Scenario::BootCopy ? Boot(recording) : Client(address, "", recording);
    EXPECT_TRUE(recorded.status == 0 || recorded.status == 5) << recorded.output;
    if (!partName.empty()) {
      // The run continued the part: it renamed it into \windows\temp, never removed it.
      std::string hex;
      for (const unsigned char c : partName) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
      std::istringstream log(work.Read("powercut.log"));
      int renamed = 0, removed = 0;
      for (std::string line; std::getline(log, line);) {
        if (line.find(" " + hex + " ") == std::string::npos && !line.ends_with(" " + hex)) continue;
        renamed += line.starts_with("R ");
        removed += line.starts_with("U ");
      }
      EXPECT_EQ(renamed, 1) << "the part was not continued";
      EXPECT_EQ(removed, 0) << "the part was thrown away";
    }
    std::vector<PowerCutModel::State> states = model.Replay(work.Host("powercut.log"));
    const size_t distinct = states.size();
    const size_t whole = static_cast<size_t>(
        std::count_if(states.begin(), states.end(), [](const PowerCutModel::State& state) { return state.whole; }));
    // UPDATER_POWERCUT_STATES=N takes N (0: all) for a longer look.
    const char* most = std::getenv("UPDATER_POWERCUT_STATES");
    const size_t cap = most != nullptr ? std::strtoul(most, nullptr, 10) : kMostPowerCutStates;
    if (cap > 0) states = PowerCutModel::Sample(std::move(states), cap);
    std::printf("power cuts: %ld lines logged, %ld states rebuilt, %zu distinct (%zu with every folder's changes "
                "all lost or all kept), %zu booted and run again\n",
                model.lines(), model.statesSeen(), distinct, whole, states.size());
    for (const PowerCutModel::State& state : states) {
      const std::string what = "cut after " + state.cut;
      PowerCutModel::Rebuild(state, device.root());
      // The device comes up again: its boot reports nothing that a cut alone caused.
      const ProgramRun boot = Boot();
      ExpectTrueReport(what, boot);
      ExpectOldOrNewAsClaimed(what);
      if (scenario == Scenario::SelfUpdate && IsNew(Claims("Program Files/Viewer/version.info")[Exe()])) {
        // The restarted client took its product from self.tmp and removed it before it updated.
        EXPECT_EQ(device.Read("Program Files/Updater/self.tmp"), "<missing>") << what << ": the hand-off is done";
      }
      // A run that resumes a hand-off checks the product alone, as after every
      // self-update: a file of the client's own that the cut lost comes with the next.
      const bool resumes = device.Read("Program Files/Updater/self.tmp") != "<missing>";
      for (int run = 0; run < (resumes ? 2 : 1); ++run) {
        const ProgramRun repair = Client(address);
        EXPECT_TRUE(repair.status == 0 || repair.status == 5) << what << "\n" << repair.output;
        Boot();
      }
      ExpectRepaired(what, scenario == Scenario::SelfUpdate);
      if (HasFailure()) break;
    }
    return states.size();
  }

  // Every file of the product's folders (and the client's kept state left out), by path.
  std::map<std::string, std::string> ProductFiles() {
    std::map<std::string, std::string> files;
    for (const char* top : {"Program Files/Viewer", "Windows/viewer.dll"}) {
      const fs::path root = device.Host(top);
      if (fs::is_regular_file(root)) files[top] = device.Read(top);
      if (!fs::is_directory(root)) continue;
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
          const std::string path = fs::relative(entry.path(), device.root()).string();
          files[path] = device.Read(path);
        }
    }
    return files;
  }
  ProgramRun RollBack(const Environment& environment = {}) {
    Environment env{{"UPDATER_DEVICE_ROOT", device.root().string()}};
    env.insert(env.end(), environment.begin(), environment.end());
    return RunProgram(device.Host("Program Files/Updater/updater.exe"),
                      {"--rollback", "-app=Viewer", "-path=\\Program Files\\Viewer"}, "", env);
  }
  // After a rollback cut short and run again: everything as before the update, and
  // nothing offered again.
  void ExpectRolledBack(const std::string& what, const std::map<std::string, std::string>& before) {
    EXPECT_EQ(ProductFiles(), before) << what;
    const std::string listing = device.Listing();
    EXPECT_EQ(listing.find(".~upd-"), std::string::npos) << what << ": a temporary file stays\n" << listing;
    EXPECT_EQ(listing.find("kept.updates/1/"), std::string::npos) << what << ": the kept update stays\n" << listing;
    const ProgramRun check = Client(nginx->address());
    EXPECT_EQ(check.status, 0) << what << "\n" << check.output;
    EXPECT_EQ(ProductFiles(), before) << what << ": the release rolled back was taken again";
  }

  // An update (direct, or staged and booted) whose rollback is killed at every crash
  // point, or cut off by a power cut after every change and sync, then run again.
  std::map<std::string, std::string> UpdateToRollBack(bool staged) {
    PublishWithGuide(staged ? "postresetcopy\n" : "");
    const std::map<std::string, std::string> before = ProductFiles();
    const ProgramRun updated = Client(nginx->address());
    EXPECT_EQ(updated.status, staged ? 5 : 0) << updated.output;
    if (staged) Boot();
    EXPECT_EQ(Product("guide/en/guide.hlp"), guide_);
    Snapshot();
    return before;
  }
  int RunEveryRollbackCrashPoint(bool staged) {
    const std::map<std::string, std::string> before = UpdateToRollBack(staged);
    for (int n = 1; n <= kMostCrashPoints; ++n) {
      Restore();
      const std::string what = "rollback killed at " + std::to_string(n);
      const ProgramRun run = RollBack(CrashAt(n, "updater.exe"));
      const bool killed = run.status == kKilled;
      if (!killed) {
        EXPECT_EQ(run.status, staged ? 5 : 0) << what << "\n" << run.output;
      }
      ExpectOldOrNewAsClaimed(what);
      const ProgramRun again = RollBack();
      // Run again, it finishes what was cut short, or finds that all was done.
      EXPECT_TRUE(again.status == 0 || again.status == 5 || again.output.find("no update of Viewer is kept") != std::string::npos)
          << what << "\n" << again.output;
      ExpectRolledBack(what, before);
      if (!killed || HasFailure()) return n;
    }
    ADD_FAILURE() << "still killed after " << kMostCrashPoints << " crash points";
    return kMostCrashPoints;
  }
  size_t RunEveryRollbackPowerCut(bool staged) {
    const std::map<std::string, std::string> before = UpdateToRollBack(staged);
    PowerCutModel model(device.root(), work.Host("pristine"));
    const ProgramRun recorded = RollBack({{"UPDATER_POWERCUT_LOG", work.Host("powercut.log").string()}});
    EXPECT_EQ(recorded.status, staged ? 5 : 0) << recorded.output;
    std::vector<PowerCutModel::State> states = model.Replay(work.Host("powercut.log"));
    const char* most = std::getenv("UPDATER_POWERCUT_STATES");
    const size_t cap = most != nullptr ? std::strtoul(most, nullptr, 10) : kMostPowerCutStates;
    if (cap > 0) states = PowerCutModel::Sample(std::move(states), cap);
    for (const PowerCutModel::State& state : states) {
      const std::string what = "rollback cut after " + state.cut;
      PowerCutModel::Rebuild(state, device.root());
      ExpectOldOrNewAsClaimed(what);
      const ProgramRun again = RollBack();
      EXPECT_TRUE(again.status == 0 || again.status == 5 || again.output.find("no update of Viewer is kept") != std::string::npos)
          << what << "\n" << again.output;
      ExpectRolledBack(what, before);
      if (HasFailure()) break;
    }
    return states.size();
  }

  std::unique_ptr<NginxServer> nginx;
  bool withGuide_ = false;
  std::string newVersion_ = "1.10";  // what version 2 is published as
  std::string guide_ = "guide.hlp of 2";
};

TEST_F(Crash, DirectUpdate) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::Direct)); }
TEST_F(Crash, StagedUpdate) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::Staged)); }
TEST_F(Crash, BootCopy) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::BootCopy)); }
TEST_F(Crash, TheClientsOwnUpdate) { std::printf("crash points: %d\n", RunEveryCrashPoint(Scenario::SelfUpdate)); }

TEST_F(Crash, RollbackOfADirectUpdate) { std::printf("crash points: %d\n", RunEveryRollbackCrashPoint(false)); }
TEST_F(Crash, RollbackOfAStagedUpdate) { std::printf("crash points: %d\n", RunEveryRollbackCrashPoint(true)); }

TEST_F(Crash, PowerCutInADirectUpdate) { RunEveryPowerCut(Scenario::Direct); }
TEST_F(Crash, PowerCutInAStagedUpdate) { RunEveryPowerCut(Scenario::Staged); }
TEST_F(Crash, PowerCutInTheBootCopy) { RunEveryPowerCut(Scenario::BootCopy); }
TEST_F(Crash, PowerCutInTheClientsOwnUpdate) { RunEveryPowerCut(Scenario::SelfUpdate); }
TEST_F(Crash, PowerCutWhileKeptManifestsAreRenewed) { RunEveryPowerCut(Scenario::KeptManifests); }
TEST_F(Crash, PowerCutWhileAPartIsContinued) { RunEveryPowerCut(Scenario::Resume); }
TEST_F(Crash, PowerCutInARollback) { std::printf("power cut states: %zu\n", RunEveryRollbackPowerCut(false)); }
TEST_F(Crash, PowerCutInARollbackOfAStagedUpdate) { std::printf("power cut states: %zu\n", RunEveryRollbackPowerCut(true)); }

// A boot that cannot put a staged file in place says so in \updater.log, and the word
// is on the disk before the list that keeps the record for the next boot: no power
// cut leaves the rewritten list without it.
TEST_F(Crash, PowerCutNeverTakesTheBootsWordOfAFailure) {
  PublishWithGuide("postresetcopy\n");
  const ProgramRun staged = Client(nginx->address());
  ASSERT_EQ(staged.status, 5) << staged.output;
  device.Write("Program Files/Viewer/guide", "a file where the guide's folder belongs");
  Snapshot();
  PowerCutModel model(device.root(), work.Host("pristine"));
  const ProgramRun boot = Boot({{"UPDATER_POWERCUT_LOG", work.Host("powercut.log").string()}});
  ASSERT_NE(boot.output.find("post reset copy failed: guide.hlp"), std::string::npos) << boot.output;
  const std::string kept = device.Read("Windows/Temp/postresetcopy.ini");
  ASSERT_EQ(kept, "guide.hlp\n\\Program Files\\Viewer\\guide\\en\\\n");
  std::string word;  // the log's text is UTF-16LE
  for (const char c : std::string("post reset copy failed: guide.hlp")) word += std::string{c, '\0'};
  auto content = [](const PowerCutModel::State& state, const std::string& path) -> std::string {
    for (const PowerCutModel::Entry& e : state.entries)
      if (e.path == path) {
        std::ifstream in(e.source, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    return "<missing>";
  };
  size_t rewritten = 0;
  for (const PowerCutModel::State& state : model.Replay(work.Host("powercut.log"))) {
    if (content(state, "Windows/Temp/postresetcopy.ini") != kept) continue;
    ++rewritten;
    EXPECT_NE(content(state, "updater.log").find(word), std::string::npos) << "cut after " << state.cut;
  }
  EXPECT_GT(rewritten, 0u);
}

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
