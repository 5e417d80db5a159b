// How a run of the client ended, as its exit status tells a script. 0 means the product
// is up to date now; every other status means the caller has something to do. Both
// front ends end with these; --help and the manual page list them from kExitStatuses.
#pragma once

#include <span>
#include <string>

class CUpdaterDoc;

namespace ui {

enum ExitStatus {
  kExitUpToDate = 0,           // updated, nothing new, or staged and the reset done in this run
  kExitError = 1,              // also a wrong command line
  // 2 is given no more: nothing new is up to date.
  kExitAppRunning = 3,
  kExitCancelled = 4,          // cancelled, quit before updating, or nothing chosen
  kExitResetPending = 5,       // updated, or updated before: the device must be reset to finish
  kExitSelfUpdateStarted = 6,  // graphical client: its own update goes on in a new window
  kExitAnotherRun = 7,         // another update is running on the device; nothing changed
  kExitResetFailed = 8,        // the reset asked for met a problem, printed on standard error
  kExitServerBusy = 9,         // the server asked to be left alone for longer than the run waits; nothing changed
  kExitFilesDiffer = 10,       // --verify: installed files differ from the last accepted manifest (each named)
  kExitUpdatesAvailable = 100,  // --check: there is something to update (as dnf check-update says)
};

struct ExitStatusMeaning {
  int status;
  const char* meaning;
};

// Every status, in order, with what it means: the one source of --help and the manual.
std::span<const ExitStatusMeaning> ExitStatusMeanings();

// The status of a run that ends on this screen.
int ExitStatusForScreen(int screen, const CUpdaterDoc& doc, bool offeredReset);

std::string ExitStatusHelp();

}  // namespace ui
