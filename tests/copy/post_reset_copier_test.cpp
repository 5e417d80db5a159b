/*
 * Calls ApplyPostResetCopy in the test's own process and compares the CopyRun it returns with what
 * is left on a temporary device; the last two tests start the real copy.exe instead. A test stages
 * files in Windows/Temp and a list beside them, whose lines go in pairs: the name of a staged
 * file, then the folder it belongs in. Most checks compare the full listing of the device, so a
 * file too many fails as surely as one too few. Folders do not appear in that listing and need a
 * check of their own.
 */
#include "copy/post_reset_copier.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "platform/boot.h"
#include "platform/startup_folder.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a new device with the temporary folder in place and an app.exe reading "old app",
// so that a replaced file can be told from an untouched one by its bytes.
class Copier : public ::testing::Test {
 protected:
  void SetUp() override {
    t.MakeFolder("Windows/Temp");
    t.Write("Program Files/App/app.exe", "old app");
  }
  void Stage(const std::string& name, const std::string& bytes) { t.Write("Windows/Temp/" + name, bytes); }
  // The list is a staged file like the others, under the fixed name the copier looks for.
  void StageList(const std::string& list) { Stage("postresetcopy.ini", list); }

  TempDevice t;
};

// leftover.tmp is in no record and still goes, as the copier clears the files of the temporary
// folder after a run without failures. The subfolder stays.
TEST_F(Copier, CopiesEveryRecordThenEmptiesTheTemporaryFolder) {
  Stage("app.exe", "new app");
  Stage("main.db", "new db");
  Stage("leftover.tmp", "x");
  t.MakeFolder("Windows/Temp/sub");
  StageList("app.exe\n\\Program Files\\App\\\nmain.db\n\\Program Files\\App\\data\\\n");

  const CopyRun run = ApplyPostResetCopy(t.device());
  EXPECT_TRUE(run.listFound);
  EXPECT_EQ(run.copied.size(), 2u);
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/App/data/main.db\n");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
  EXPECT_EQ(t.Read("Program Files/App/data/main.db"), "new db");
  EXPECT_TRUE(t.Exists("Windows/Temp/sub"));

  // The list went with the first run, so a second finds nothing to do.
  EXPECT_FALSE(ApplyPostResetCopy(t.device()).listFound);  // applied at most once
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/App/data/main.db\n");
}

// Blank lines are skipped before lines are paired, and a last name without a folder is ignored.
// Doubled backslashes count as one. Names match whatever their letter case, and the spelling on
// the device wins: "\program files\APP\" still ends up as Program Files/App. main.db is never
// installed and goes with the rest of the temporary folder.
TEST_F(Copier, ListsAreReadAsTheyAreWritten) {
  struct Case {
    const char* what;
    const char* list;
    const char* listing;
  };
  const Case cases[] = {
      {"no LF at the end", "app.exe\n\\Program Files\\App\\", "Program Files/App/app.exe\n"},
      {"blank lines", "\napp.exe\n\n\\Program Files\\App\\\n\n", "Program Files/App/app.exe\n"},
      {"odd number of lines", "app.exe\n\\Program Files\\App\\\nmain.db\n", "Program Files/App/app.exe\n"},
      {"doubled backslash", "app.exe\n\\Program Files\\\\App\\\\\n", "Program Files/App/app.exe\n"},
      {"other letter case", "APP.EXE\n\\program files\\APP\\\n", "Program Files/App/app.exe\n"},
  };
  for (const Case& c : cases) {
    // All rows share one device, so the old bytes are put back first; otherwise a row that copied
    // nothing would pass on the result of the row before.
    t.Write("Program Files/App/app.exe", "old app");
    Stage("app.exe", "new app");
    Stage("main.db", "new db");
    StageList(c.list);
    ApplyPostResetCopy(t.device());
    EXPECT_EQ(t.Listing(), c.listing) << c.what;
    EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app") << c.what;
  }
}

// An empty list counts as none: listFound is false and the staged file is not cleared away, unlike
// after a list with records. The empty list itself stays too.
TEST_F(Copier, AMissingOrEmptyListChangesNothing) {
  Stage("app.exe", "new app");
  EXPECT_FALSE(ApplyPostResetCopy(t.device()).listFound);
  StageList("");
  EXPECT_FALSE(ApplyPostResetCopy(t.device()).listFound);
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nWindows/Temp/app.exe\nWindows/Temp/postresetcopy.ini\n");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "old app");
}

TEST_F(Copier, AFailedCopyStaysStagedForTheNextBoot) {
  Stage("app.exe", "new app");
  Stage("blocked.dll", "new dll");
  Stage("junk", "x");
  t.Write("Program Files/Blocked", "a file where a folder belongs");
  StageList("app.exe\n\\Program Files\\App\\\nblocked.dll\n\\Program Files\\Blocked\\\n");

  CopyRun run = ApplyPostResetCopy(t.device());
  // Fatal, because failed[0] is read next.
  ASSERT_EQ(run.failed.size(), 1u);
  EXPECT_EQ(run.failed[0].name, u"blocked.dll");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
  // Only the failed record is left in the list; the applied one is taken out, so the next run does
  // not look for a staged file that has been moved.
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"), "blocked.dll\n\\Program Files\\Blocked\\\n");
  EXPECT_EQ(t.Read("Windows/Temp/blocked.dll"), "new dll");
  EXPECT_FALSE(t.Exists("Windows/Temp/app.exe"));
  // Clearing happens after a failure as well, but spares the files that a kept record still needs.
  EXPECT_FALSE(t.Exists("Windows/Temp/junk"));

  fs::remove(t.Host("Program Files/Blocked"));
  run = ApplyPostResetCopy(t.device());
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(t.Read("Program Files/Blocked/blocked.dll"), "new dll");
  // updater.log comes from the first run, which logged the failure.
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/Blocked/blocked.dll\nupdater.log\n");
}

// Dropped is not failed: there is nothing to try again, so the record is not kept for the next
// boot. It leaves a line in the log, and the record after it is still applied.
TEST_F(Copier, ARecordWithoutItsStagedFileIsDropped) {
  Stage("app.exe", "new app");
  StageList("gone.dll\n\\Program Files\\App\\\napp.exe\n\\Program Files\\App\\\n");
  const CopyRun run = ApplyPostResetCopy(t.device());
  EXPECT_EQ(run.dropped.size(), 1u);
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nupdater.log\n");
}

// From Windows\Temp, two steps up is the device root, so this name would lead to the file written
// here. That file must neither be copied nor removed. The listing has no updater.log, so the
// record is passed over without a message.
TEST_F(Copier, ANameThatIsAPathIsNeverCopied) {
  t.Write("secret", "outside the temporary folder");
  StageList("..\\..\\secret\n\\Program Files\\App\\\n");
  ApplyPostResetCopy(t.device());
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nsecret\n");
}

TEST_F(Copier, AReplacedProgramKeepsItsModeAndNothingIsLeftBeside) {
  ::chmod(t.Host("Program Files/App/app.exe").c_str(), 0755);
  Stage("app.exe", "new app");
  StageList("app.exe\n\\Program Files\\App\\\n");
  ApplyPostResetCopy(t.device());
  // Masked down to the owner's execute bit, the one the program needs to run; the other bits are
  // not compared here.
  EXPECT_EQ(fs::status(t.Host("Program Files/App/app.exe")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // Also shows that no temporary file stays beside the target.
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\n");
}

// The real program, started by the device's boot through its shortcut.
TEST(CopyProgram, BootAppliesAStagedInstallationOnceAndASecondBootChangesNothing) {
  TempDevice t;
  t.MakeFolder("Program Files/Updater");
  fs::copy_file(COPY_EXE, t.Host("Program Files/Updater/copy.exe"));
  ASSERT_TRUE(platform::CreateShortcut(t.device(), u"\\Windows\\StartUp\\Updater copy.lnk",
                                       u"\"\\Program Files\\Updater\\copy.exe\"")
                  .ok());
  t.Write("Program Files/App/app.exe", "old app");
  t.Write("Windows/Temp/app.exe", "new app");
  t.Write("Windows/Temp/main.db", "new db");
  t.Write("Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\nmain.db\n\\Program Files\\App\\data\\\n");

  // The lock file stays behind after a boot; the staged files and the list do not.
  const std::string after =
      "Program Files/App/app.exe\nProgram Files/App/data/main.db\nProgram Files/Updater/copy.exe\n"
      "Windows/StartUp/Updater copy.lnk\nWindows/updater.lock\n";
  for (int boot = 1; boot <= 2; ++boot) {
    const std::vector<platform::BootStep> steps = platform::BootDevice(t.device());
    // Fatal on a mismatch, as steps[0] is read below.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].problem, "");
    EXPECT_EQ(steps[0].exitCode, 0);
    EXPECT_EQ(t.Listing(), after) << "boot " << boot;
    EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
    EXPECT_EQ(t.Read("Program Files/App/data/main.db"), "new db");
  }
}

TEST(CopyProgram, WithoutADeviceRootItSaysWhichSettingIsMissing) {
  // Runs through a shell, which drops the variable from the environment and joins both output
  // streams into the pipe.
  const std::string command = std::string("env -u UPDATER_DEVICE_ROOT ") + COPY_EXE + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  const int status = ::pclose(pipe);
  EXPECT_NE(std::string(buffer, n).find("UPDATER_DEVICE_ROOT"), std::string::npos);
  // Status 2 is for a setting that is missing, before any device is touched.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
