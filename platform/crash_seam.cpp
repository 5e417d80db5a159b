#include "platform/crash_seam.h"

#ifdef UPDATER_CRASH_SEAM
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

long CrashAt() {
  static const long at = [] {
    const char* value = std::getenv("UPDATER_CRASH_AT");
    return value ? std::strtol(value, nullptr, 10) : 0L;
  }();
  return at;
}

}  // namespace

void CrashPoint() {
  static std::atomic<long> reached{0};
  const long at = CrashAt();
  if (at > 0 && reached.fetch_add(1) + 1 == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace platform
#endif
