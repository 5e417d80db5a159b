// The text front end: each screen's texts printed, progress on one updating line
// (a line per step when the output is not a terminal), choices read as lines from
// the input. Unattended, it takes the files screen as shown, acknowledges message
// boxes and quits where a screen offers Quit; it never resets the device itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

#include "updater/ui/exit_status.h"
#include "updater/ui/flow_controller.h"
#include "updater/ui/front_end.h"

namespace ui::console {

class ConsoleFrontEnd : public FrontEnd {
 public:
  ConsoleFrontEnd(std::istream& in, std::FILE* out, bool unattended, bool terminal);

  // Binds the document; must come before the document's start-up.
  void Attach(CUpdaterDoc& doc);
  // Stops what still runs for the document; before the document goes.
  void Detach() { controller_.reset(); }
  // Runs the screens until the program ends; the exit status, and whether the user
  // asked for a reset of the device.
  int Run();
  // --check: the check alone; prints what is new (groups and sizes) and changes nothing.
  // kExitUpdatesAvailable when something is new, kExitUpToDate when nothing is.
  int RunCheckOnly();
  bool resetRequested() const { return resetRequested_; }

  // IUpdaterUi
  void SetVersionText(const std::u16string& text) override;
  void SetProductText(const std::u16string& text) override;
  void SetTrustNotice(const std::u16string& text) override { trustNotice_ = text; }
  void StartAutoCheckTimer(int milliseconds) override;
  void BeginWaitCursor() override {}
  void EndWaitCursor() override {}
  void ShowMessage(const std::u16string& text) override;
  void BeginInstallNotice() override;
  void EndInstallNotice() override {}
  void EndProgram() override;
  void SwitchScreen(int code) override;
  void SetErrorMessage(const std::u16string& message) override;
  void SetResult(const std::u16string& message, bool offerReset) override;
  void StartAutoQuit() override {}
  // On standard error, as every line about what failed or waits.
  void ShowTransferNote(const std::u16string& line) override;

  // FrontEnd
  std::unique_ptr<CheckDialogWindow> CreateCheckDialog() override;
  std::unique_ptr<DownloadDialogWindow> CreateDownloadDialog() override;
  void FillList() override;
  void WaitUntil(const std::function<bool()>& done, int pollMs) override;
  void Wake() override;

  // Prints a line; safe from any thread.
  void Print(const std::string& text);
  // Prints a line on standard error, below the progress line; safe from any thread.
  void PrintError(const std::string& text);
  void PrintProgress(const std::string& text);
  CUpdaterDoc& doc() { return *doc_; }
  bool terminal() const { return terminal_; }
  bool unattended() const { return unattended_; }

 private:
  bool ReadChoice(std::string& line);
  int MainScreen();
  int ErrorScreen();
  int FilesScreen();
  int AppRunningScreen();
  // "r: retry, q: quit" under a screen: `quitStatus` ends the run (unattended at once),
  // Retry runs `retry`; -1 while the run goes on.
  int OfferRetry(int quitStatus, void (FlowController::*retry)());
  int DoneScreen();
  void PrintFiles();
  void Toggle(size_t row);

  // Before controller_: its worker calls Wake until controller_'s end joins it.
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::istream& in_;
  std::FILE* out_;
  const bool unattended_;
  const bool terminal_;
  std::mutex outputMutex_;
  bool progressShown_ = false;
  CUpdaterDoc* doc_ = nullptr;
  std::unique_ptr<FlowController> controller_;
  std::atomic<int> screen_{SCREEN_MAIN};
  std::atomic<bool> ended_{false};
  bool autoCheck_ = false;
  std::u16string productText_;
  std::u16string trustNotice_;
  std::u16string errorMessage_;
  std::u16string result_;
  bool offerReset_ = false;
  bool resetRequested_ = false;
  struct Row {
    CUpdateGroup* group;
    bool ticked;
  };
  std::vector<Row> rows_;
};

}  // namespace ui::console
