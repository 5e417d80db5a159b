#include "platform/crash_seam.h"

#ifdef UPDATER_CRASH_SEAM
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

namespace {

// UPDATER_CRASH_IN, when set, names the one program (by file name) that crashes:
// every program that a run starts inherits the variables and counts from one.
long CrashAt() {
  static const long at = [] {
    const char* value = std::getenv("UPDATER_CRASH_AT");
    if (value == nullptr) return 0L;
    if (const char* only = std::getenv("UPDATER_CRASH_IN"); only && *only) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/self/exe", ec).filename() != only) return 0L;
    }
    return std::strtol(value, nullptr, 10);
  }();
  return at;
}

}  // namespace

void CrashPoint() {
  static std::atomic<long> reached{0};
  const long at = CrashAt();
  if (at > 0 && reached.fetch_add(1) + 1 == at) ::kill(::getpid(), SIGKILL);
}

bool SyncFailureInjected(int fd) {
  const char* which = std::getenv("UPDATER_FAIL_SYNC");
  if (which == nullptr || *which == '\0') return false;
  const std::string_view kind(which);
  if (kind == "all") return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return kind == (S_ISDIR(st.st_mode) ? "folders" : "files");
}

}  // namespace platform
#endif
