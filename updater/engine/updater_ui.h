// What the engine asks of the screens, the dialogs and the application. The
// graphical and the console front ends implement these; tests fake them. Workers
// call them from their own threads: an implementation hands each request to its
// user-interface thread, and keeps an end that comes before its dialog is shown.
#pragma once

#include <cstdint>
#include <string>

// The check progress dialog.
class ICheckDialog {
 public:
  virtual ~ICheckDialog() = default;
  // Shows the status line of the check.
  virtual void ShowStatus(const std::u16string& status) = 0;
  // Ends the modal run with 1 (OK) or 2 (Cancel); an end after the dialog has closed does nothing.
  virtual void End(int result) = 0;
};

// The download progress dialog. Its timer shows the bar from the group's size and
// bytes done plus the bytes of the running transfer.
class IDownloadDialog {
 public:
  virtual ~IDownloadDialog() = default;
  // "Updating:" and "Download:" texts, shown at once.
  virtual void ShowTexts(const std::u16string& updating, const std::u16string& group) = 0;
  // Bytes of the current group, and of its files fetched so far.
  virtual void SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) = 0;
  virtual void StopProgressTimer() = 0;
  virtual void End(int result) = 0;
};

class IUpdaterUi {
 public:
  virtual ~IUpdaterUi() = default;

  // The main screen's hidden version text and its "Product to update:" text.
  virtual void SetVersionText(const std::u16string& text) = 0;
  virtual void SetProductText(const std::u16string& text) = 0;
  // The main screen's status line on how updates are checked: that they are not
  // verified, or nothing. A front end that says it elsewhere ignores it.
  virtual void SetTrustNotice(const std::u16string& text) { (void)text; }
  // Starts the main screen's one-shot timer that runs the check by itself.
  virtual void StartAutoCheckTimer(int milliseconds) = 0;
  // The main screen's flags that the check sets, and the files screen's flag.
  virtual void SetAppStillRunning(int value) = 0;
  virtual void SetNoUpdates(int value) = 0;
  virtual void SetDownloadFailed(int value) = 0;

  virtual void BeginWaitCursor() = 0;
  virtual void EndWaitCursor() = 0;
  // A message box with an OK button; returns when the user has closed it.
  virtual void ShowMessage(const std::u16string& text) = 0;
  // The notice "Upgrading files, please wait." shown while files are installed.
  virtual void BeginInstallNotice() = 0;
  virtual void EndInstallNotice() = 0;
  // Closes the document and the main window: the program ends.
  virtual void EndProgram() = 0;

  // The screens, for the transitions of the document. Codes as SCREEN_*.
  virtual void SwitchScreen(int code) = 0;
  virtual void SetErrorMessage(const std::u16string& message) = 0;
  // The result screen's message, and whether it offers Reset instead of Quit.
  virtual void SetResult(const std::u16string& message, bool offerReset) = 0;
  // Ends the program a while after the no-updates screen was shown.
  virtual void StartAutoQuit() = 0;
  // A line about the transfers that a dialog waits on, as the activity log has it: a
  // server that has not answered for a while, a retry and its cause. A front end
  // without a place for it shows nothing.
  virtual void ShowTransferNote(const std::u16string& line) { (void)line; }
};

enum ScreenCode {
  SCREEN_MAIN = 1,
  SCREEN_ERROR = 2,
  SCREEN_FILES = 3,
  SCREEN_APP_RUNNING = 4,
  SCREEN_DONE = 5,
  SCREEN_NO_UPDATES = 6,
  SCREEN_SELF_UPDATE = 8,
};

// Shows the wait cursor for the lifetime of the object.
class WaitCursor {
 public:
  explicit WaitCursor(IUpdaterUi& ui) : ui_(ui) { ui_.BeginWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
  ~WaitCursor() { ui_.EndWaitCursor(); }

 private:
  IUpdaterUi& ui_;
};
