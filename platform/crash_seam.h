// A seam for crash tests, in the manner of SQLite's test file system: in a build with
// UPDATER_CRASH_SEAM, the environment variable UPDATER_CRASH_AT=N kills the process
// (SIGKILL, nothing flushed) at the Nth write, rename, delete or sync that the device
// layer and the downloader make; UPDATER_CRASH_IN=NAME limits that to the program of
// that file name. Without the variables, or in other builds, it does nothing.
#pragma once

namespace platform {

#ifdef UPDATER_CRASH_SEAM
void CrashPoint();
#else
inline void CrashPoint() {}
#endif

}  // namespace platform
