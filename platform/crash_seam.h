// A seam for crash tests, in the manner of SQLite's test file system: in a build with
// UPDATER_CRASH_SEAM, the environment variable UPDATER_CRASH_AT=N kills the process
// (SIGKILL, nothing flushed) at the Nth write, rename, delete or sync that the device
// layer and the downloader make; UPDATER_CRASH_IN=NAME limits that to the program of
// that file name. Without the variables, or in other builds, it does nothing.
//
// The same builds can make syncs fail (below).
#pragma once

namespace platform {

#ifdef UPDATER_CRASH_SEAM
void CrashPoint();
// Whether the sync of this descriptor is to fail as a failing disk's would (EIO):
// UPDATER_FAIL_SYNC=folders, files or all, looked at on each sync, so that a test may
// set it for a few calls.
bool SyncFailureInjected(int fd);
#else
inline void CrashPoint() {}
inline bool SyncFailureInjected(int) { return false; }
#endif

}  // namespace platform
