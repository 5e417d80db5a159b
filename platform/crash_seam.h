// Seams for crash tests, in the manner of SQLite's test file system. Programs built
// for devices leave them out (UPDATER_CRASH_SEAM off): then every one is an empty
// inline function and costs nothing.
//
// Kills: the environment variable UPDATER_CRASH_AT=N kills the process (SIGKILL,
// nothing flushed) at the Nth write, rename, delete or sync that the device layer and
// the downloader make; UPDATER_CRASH_IN=NAME limits that to the program of that file
// name. Without the variables it does nothing.
//
// Failing syncs: see SyncFailureInjected.
//
// Power cuts: with UPDATER_POWERCUT_LOG=FILE, every change the device layer makes to a
// folder's entries (a file or folder made, a rename, a removal) and every sync it makes
// is appended to FILE, one line each, by every program that inherits the variable; the
// content and mode of each file as it was synced are kept in the folder FILE.d, under
// a name made of their hash. From the log and the device as it was before, a test
// rebuilds what a power cut after any of these could leave. The lines:
//   P PID PROGRAM                        a program's first line
//   M FOLDER NAME INODE f|d              an entry made (or opened to be made) in a folder
//   R FOLDER NAME FOLDER NAME INODE      a rename, from and to
//   L FOLDER NAME INODE                  a second name made for the file INODE
//   U FOLDER NAME                        an entry removed
//   F INODE CONTENT MODE                 a file synced: CONTENT names its bytes in FILE.d
//   D INODE                              a folder synced
// where a folder is its inode, a NAME is in hexadecimal and MODE is octal.
#pragma once

#include <string>

namespace platform {

#ifdef UPDATER_CRASH_SEAM
void CrashPoint();
// Whether the sync of this descriptor is to fail as a failing disk's would (EIO):
// UPDATER_FAIL_SYNC=folders, files or all, looked at on each sync, so that a test may
// set it for a few calls.
bool SyncFailureInjected(int fd);
void NoteEntryMade(int folder, const std::string& name);
void NoteRenamed(int fromFolder, const std::string& from, int toFolder, const std::string& to);
void NoteRemoved(int folder, const std::string& name);
void NoteLinked(int folder, const std::string& name);
// After a sync that succeeded, of a file or a folder.
void NoteSynced(int fd);
#else
inline void CrashPoint() {}
inline bool SyncFailureInjected(int) { return false; }
inline void NoteEntryMade(int, const std::string&) {}
inline void NoteRenamed(int, const std::string&, int, const std::string&) {}
inline void NoteRemoved(int, const std::string&) {}
inline void NoteLinked(int, const std::string&) {}
inline void NoteSynced(int) {}
#endif

}  // namespace platform
