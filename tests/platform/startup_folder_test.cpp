/*
 * Checks the startup shortcuts of a device and the boot that runs them. The first tests cover the
 * text form, a character count, a hash sign and the target, and the split of a target into program
 * and arguments. Later ones write shortcuts into the startup folder of a temporary device, then
 * let platform::BootDevice read that folder, run the programs and return one step per shortcut.
 * RebootDevice turns the problems of those steps into its own list.
 */
#include "platform/startup_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/boot.h"
#include "platform/text.h"
#include "tests/support/temp_device.h"

namespace {

// The count covers the quotes as well: 14 for the first folder, 8 for the second, 9 for the file
// name, each with its backslash, plus 2 quotes make 33.
TEST(Shortcut, TextFormCountsTheTarget) {
  EXPECT_EQ(platform::ShortcutText(u"\"\\Program Files\\Updater\\copy.exe\""),
            "33#\"\\Program Files\\Updater\\copy.exe\"");
  // The line end lies beyond the 33 counted characters and so is not part of the target.
  EXPECT_EQ(platform::ShortcutTarget("33#\"\\Program Files\\Updater\\copy.exe\"\r\n").value(),
            u"\"\\Program Files\\Updater\\copy.exe\"");
  // The count decides where the target ends, even when more text follows.
  EXPECT_EQ(platform::ShortcutTarget("3#abcdef").value(), u"abc");
  EXPECT_FALSE(platform::ShortcutTarget("no hash"));
  EXPECT_FALSE(platform::ShortcutTarget("#abc"));
  // A count larger than the text that follows, here 9 against 3 characters, yields no target
  // instead of a shortened one.
  EXPECT_FALSE(platform::ShortcutTarget("9#abc"));
  EXPECT_FALSE(platform::ShortcutTarget("x1#abc"));
}

TEST(Shortcut, TargetSplitsIntoProgramAndArguments) {
  // The quotes keep the space in the program path and are removed; the two spaces between the
  // arguments do not produce an empty one.
  platform::ShortcutCommand quoted = platform::SplitShortcutTarget(u"\"\\Program Files\\a b.exe\" -x  y");
  EXPECT_EQ(quoted.program, u"\\Program Files\\a b.exe");
  EXPECT_EQ(quoted.arguments, (std::vector<std::string>{"-x", "y"}));
  platform::ShortcutCommand plain = platform::SplitShortcutTarget(u"\\bin\\tool.exe");
  EXPECT_EQ(plain.program, u"\\bin\\tool.exe");
  EXPECT_TRUE(plain.arguments.empty());
}

TEST(Shortcut, CreatingOneMakesAMissingStartupFolder) {
  TempDevice t;
  ASSERT_TRUE(platform::CreateShortcut(t.device(), u"\\Windows\\StartUp\\Updater copy.lnk", u"\"\\a\\copy.exe\"").ok());
  EXPECT_EQ(t.Read("Windows/StartUp/Updater copy.lnk"), "13#\"\\a\\copy.exe\"");
}

// A start writes the shortcut only where it does not already hold the same bytes: a
// file left alone keeps its time of change.
TEST(Shortcut, OneThatHoldsTheSameBytesIsNotWrittenAgain) {
  struct Case {
    const char* held;
    bool rewritten;
  };
  const Case cases[] = {
      {"13#\"\\a\\copy.exe\"", false},
      {"13#\"\\b\\copy.exe\"", true},
      {"13#\"\\a\\copy.exe\"\r\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    TempDevice t;
    t.Write("Windows/StartUp/Updater copy.lnk", c.held);
    const std::filesystem::path file = t.Host("Windows/StartUp/Updater copy.lnk");
    // The time is set back an hour so that a rewrite shows even where the file system keeps coarse
    // times.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back instead of reusing the value just set, as the file system may have rounded it.
    const auto before = std::filesystem::last_write_time(file);
    ASSERT_TRUE(platform::CreateShortcut(t.device(), u"\\Windows\\StartUp\\Updater copy.lnk", u"\"\\a\\copy.exe\"").ok());
    EXPECT_EQ(t.Read("Windows/StartUp/Updater copy.lnk"), "13#\"\\a\\copy.exe\"") << c.held;
    EXPECT_EQ(std::filesystem::last_write_time(file) != before, c.rewritten) << c.held;
  }
}

TEST(Boot, RunsEveryShortcutInNameOrderWithTheDeviceRoot) {
  TempDevice t;
  // Each program appends its name and the device root it was given to a file.
  const std::string script = "#!/bin/sh\necho \"$(basename \"$0\") $UPDATER_DEVICE_ROOT\" >> \"$UPDATER_DEVICE_ROOT/boot.txt\"\n";
  for (const char* name : {"bin/first.sh", "bin/second.sh"}) {
    t.Write(name, script);
    // The scripts are started as programs, so they need the execute permission.
    std::filesystem::permissions(t.Host(name), std::filesystem::perms::owner_all);
  }
  t.Write("Windows/StartUp/b.lnk", platform::ShortcutText(u"\"\\bin\\second.sh\""));
  // The target is spelled in capitals while the file lies in bin, so the boot has to find it
  // regardless of letter case. It is also written after b.lnk, so creation order cannot explain
  // the order of the run.
  t.Write("Windows/StartUp/a.lnk", platform::ShortcutText(u"\\BIN\\first.sh"));
  t.Write("Windows/StartUp/broken.lnk", "not a shortcut");
  t.Write("Windows/StartUp/readme.txt", platform::ShortcutText(u"\\bin\\first.sh"));

  const std::vector<platform::BootStep> steps = platform::BootDevice(t.device());
  // Three steps come from four files: readme.txt holds a valid target but lacks the lnk ending,
  // while broken.lnk counts and carries a problem. The assertion also guards the indexing below.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2].shortcut, u"broken.lnk");
  EXPECT_FALSE(steps[2].problem.empty());
  const std::string root = t.root().string();
  EXPECT_EQ(t.Read("boot.txt"), "first.sh " + root + "\nsecond.sh " + root + "\n");
}

TEST(Boot, AProgramThatEndsWithAnErrorIsAProblemOfTheReboot) {
  TempDevice t;
  t.Write("bin/fails.sh", "#!/bin/sh\nexit 3\n");
  t.Write("bin/works.sh", "#!/bin/sh\nexit 0\n");
  for (const char* name : {"bin/fails.sh", "bin/works.sh"})
    std::filesystem::permissions(t.Host(name), std::filesystem::perms::owner_all);
  t.Write("Windows/StartUp/a.lnk", platform::ShortcutText(u"\\bin\\fails.sh"));
  t.Write("Windows/StartUp/b.lnk", platform::ShortcutText(u"\\bin\\works.sh"));

  const std::vector<platform::BootStep> steps = platform::BootDevice(t.device());
  ASSERT_EQ(steps.size(), 2u);
  // The first program's failure does not stop the boot: the second shortcut still gets its step.
  EXPECT_EQ(steps[0].exitCode, 3);
  EXPECT_EQ(steps[0].problem, "fails.sh exited with status 3");
  EXPECT_EQ(steps[1].problem, "");
  // This boots the device a second time; the scripts keep no state, so the outcome is the same.
  // The problem gains the prefix and the shortcut's name.
  EXPECT_EQ(platform::RebootDevice(t.device(), std::nullopt).problems,
            std::vector<std::string>{"boot: a.lnk: fails.sh exited with status 3"});
}

TEST(Boot, ADeviceWithoutStartupFolderBootsToNothing) {
  TempDevice t;
  EXPECT_TRUE(platform::BootDevice(t.device()).empty());
}

}  // namespace
