#include "updater/ui/exit_status.h"

#include "updater/engine/updater_doc.h"
#include "updater/engine/updater_ui.h"

int ExitStatusForScreen(int screen, const CUpdaterDoc& doc, bool offeredReset) {
  switch (screen) {
    case SCREEN_ERROR: return kExitError;
    case SCREEN_APP_RUNNING: return kExitAppRunning;
    case SCREEN_NO_UPDATES: return kExitUpToDate;
    case SCREEN_DONE:
      if (!doc.m_bDownloaded) return kExitCancelled;  // nothing was chosen
      return offeredReset ? kExitResetPending : kExitUpToDate;
    default: return kExitCancelled;  // the main or the files screen: quit before updating
  }
}

std::string ExitStatusHelp() {
  return "Exit status (both front ends):\n"
         "  0  the product is up to date: updated, nothing new, or staged and the reset done\n"
         "  1  error (the message says what failed)\n"
         "  3  a program of the product is running; close it and try again\n"
         "  4  cancelled or quit before updating\n"
         "  5  updated; a reset of the device is pending\n"
         "  6  graphical client: its own update goes on in a new window\n"
         "  7  another update is running on this device; nothing was changed\n"
         "  8  the reset asked for met a problem, printed on standard error\n";
}
