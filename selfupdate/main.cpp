// SelfUpdate.exe: finishes the client's own update. It waits for the client that
// started it to end, boots the device so that copy.exe puts the staged client files
// in place, then starts the client again from its own folder; the client finds
// self.tmp and resumes the product's check by itself.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/boot.h"
#include "platform/settings.h"

namespace {

// Whether the process is the client: it may have ended before this program looked,
// and then the parent is whoever inherited this program.
bool IsClient(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.filename().string().starts_with("updater.exe");  // also "updater.exe (deleted)"
}

// Waits until the process that started this one has ended.
void WaitForParent(pid_t parent) {
  if (!IsClient(parent)) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return;
  }
  // Without pidfd: the parent is gone when this process has been handed to another.
  while (::getppid() == parent) ::usleep(50 * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") {
      std::printf("SelfUpdate.exe %s\n", UPDATER_PROJECT_VERSION);
      return 0;
    }
  const platform::ParsedArguments parsed = platform::ParseArguments(argc, argv);
  if (parsed.help) {
    std::printf("SelfUpdate.exe: finishes the updater's own update: waits for it to end, boots the device\n"
                "and starts the updater again.\n\n%s",
                platform::SettingsHelp().c_str());
    return 0;
  }
  // Nothing is done on a line it does not understand: a reboot is not a guess.
  if (!parsed.error.empty() || !parsed.remaining.empty()) {
    std::fprintf(stderr, "SelfUpdate.exe: %s\nusage: SelfUpdate.exe [options]\n",
                 !parsed.error.empty() ? parsed.error.c_str()
                                       : ("unexpected argument \"" + parsed.remaining.front() + "\" (see --help)").c_str());
    return 1;
  }
  const pid_t parent = ::getppid();
  platform::Result<platform::Device> device = platform::Device::Open(parsed.settings.deviceRoot);
  if (!device.ok()) {
    std::fprintf(stderr, "SelfUpdate.exe: %s\n", device.error().message().c_str());
    return 1;
  }
  WaitForParent(parent);
  // The restarted client sees the settings this program was given, options included.
  platform::ExportSettings(parsed.settings);

  const platform::WarmReboot reboot = platform::RebootDevice(*device, parsed.settings.rebootCommand);
  for (const std::string& problem : reboot.problems) std::fprintf(stderr, "SelfUpdate.exe: %s\n", problem.c_str());
  // A real device restarts everything itself; the client is started again by its start-up.
  if (reboot.realReboot) return reboot.problems.empty() ? 0 : 1;

  // The client of this folder, started anew in this process's place.
  const std::filesystem::path client =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "updater.exe";
  char* const arguments[] = {const_cast<char*>(client.c_str()), nullptr};
  ::execv(client.c_str(), arguments);
  std::fprintf(stderr, "SelfUpdate.exe: cannot start %s\n", client.c_str());
  return 1;
}
