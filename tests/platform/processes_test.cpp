/*
 * Runs real host programs through StartProcess and checks what comes back: an exit status from
 * WaitForProcess, an error for a path that does not exist, and a running program's file name from
 * ListProcessNames.
 */
#include "platform/processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

TEST(Processes, ExitStatusAndEnvironmentOverridesReachTheCaller) {
  platform::Result<pid_t> pid =
      platform::StartProcess("/bin/sh", {"-c", "test \"$UPDATER_PROBE\" = set && exit 7; exit 1"},
                             {{"UPDATER_PROBE", "set"}});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // The script exits 7 only if the override reached its environment and 1 otherwise, so this one
  // number checks both.
  EXPECT_EQ(platform::WaitForProcess(*pid).value(), 7);
}

TEST(Processes, AMissingProgramIsAnError) {
  platform::Result<pid_t> pid = platform::StartProcess("/nonexistent/program.exe", {});
  EXPECT_FALSE(pid.ok());
}

TEST(Processes, ARunningProgramIsListedUnderItsFileName) {
  TempDevice t;
  t.MakeFolder("Program Files/Viewer");
  // A name of this test program's own: tests that run at the same time see the host's processes too.
  const std::string name = "Probe-" + std::to_string(::getpid()) + ".exe";
  const fs::path program = t.Host("Program Files/Viewer/" + name);
  fs::copy_file("/bin/sleep", program);
  platform::Result<pid_t> pid = platform::StartProcess(program, {"30"});
  ASSERT_TRUE(pid.ok()) << pid.error().message();

  const std::vector<std::u16string> names = platform::ListProcessNames();
  EXPECT_NE(std::find(names.begin(), names.end(), platform::Widen(name)), names.end());

  ::kill(*pid, SIGKILL);
  // Death by a signal reads as 128 plus its number, 137 for SIGKILL. The wait must come before the
  // second listing, since it ensures the process has ended.
  EXPECT_EQ(platform::WaitForProcess(*pid).value(), 128 + SIGKILL);
  const std::vector<std::u16string> after = platform::ListProcessNames();
  EXPECT_EQ(std::find(after.begin(), after.end(), platform::Widen(name)), after.end());
}

}  // namespace
