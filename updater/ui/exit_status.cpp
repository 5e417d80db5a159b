/*
 * Turns the screen a run ended on, together with the document's flags, into the process's exit
 * status, and explains each status in words. One table feeds both the list handed to callers and
 * the help text, so those two cannot disagree. The mapping from screens does not read that table,
 * so a new status needs a row there too.
 */
#include "updater/ui/exit_status.h"

#include <cstdio>

#include "updater/engine/updater_doc.h"
#include "updater/engine/updater_ui.h"

namespace ui {

namespace {

// Rows stand in ascending status order, and the help prints them as they stand. Static storage
// keeps the returned span valid after the call.
constexpr ExitStatusMeaning kMeanings[] = {
    {kExitUpToDate, "the product is up to date: updated, nothing new, or staged and the reset done"},
    {kExitError, "error, or a wrong command line (the message says what failed)"},
    {kExitAppRunning, "a program of the product is running; close it and try again"},
    {kExitCancelled, "cancelled or quit before updating"},
    {kExitResetPending, "a reset of the device is pending: updated, or an installation staged before waits for it"},
    {kExitSelfUpdateStarted, "graphical client: its own update goes on in a new window"},
    {kExitAnotherRun, "another update is running on this device; nothing was changed"},
    {kExitResetFailed, "the reset asked for met a problem, printed on standard error"},
    {kExitServerBusy, "the server asked to be left alone for now; nothing was changed, and an unattended run asks nothing before the time it named"},
    {kExitFilesDiffer, "--verify: installed files differ from the last accepted manifest, each named on standard error"},
    {kExitUpdatesAvailable, "--check: updates are available (nothing was changed)"},
};

}  // namespace

std::span<const ExitStatusMeaning> ExitStatusMeanings() { return kMeanings; }

int ExitStatusForScreen(int screen, const CUpdaterDoc& doc, bool offeredReset) {
  switch (screen) {
    case SCREEN_ERROR: return doc.ServerAskedToWait() ? kExitServerBusy : kExitError;
    case SCREEN_APP_RUNNING: return kExitAppRunning;
    case SCREEN_NO_UPDATES: return kExitUpToDate;
    case SCREEN_DONE:
      // A check that found only the staged installation waiting.
      if (offeredReset && doc.m_bResetPending) return kExitResetPending;
      // Must follow the pending test: a staged installation still waiting, with nothing
      // downloaded, would otherwise end with 4 instead of 5.
      if (!doc.m_bDownloaded) return kExitCancelled;  // nothing was chosen
      return offeredReset ? kExitResetPending : kExitUpToDate;
    default: return kExitCancelled;  // the main or the files screen: quit before updating
  }
}

std::string ExitStatusHelp() {
  std::string help = "Exit status (both front ends):\n";
  for (const ExitStatusMeaning& m : kMeanings) {
    // Holds a meaning of up to 151 characters; snprintf would cut a longer one and lose its line
    // break.
    char line[160];
    std::snprintf(line, sizeof line, "  %3d  %s\n", m.status, m.meaning);
    help += line;
  }
  return help;
}

}  // namespace ui
