// The text front end: each screen's texts printed, progress on one updating line
// (a line per step when the output is not a terminal), choices read as lines from
// the input. Unattended, it takes the files screen as shown, acknowledges message
// boxes and quits where a screen offers Quit; it never resets the device itself.
// Quiet (only in a run that asks nothing), it prints what failed and what was
// installed or staged, under the product's line, and nothing else: a run that found
// nothing new, or was cancelled, prints nothing at all.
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
  ConsoleFrontEnd(std::istream& in, std::FILE* out, bool unattended, bool terminal, bool quiet = false);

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
  void EndInstallNotice() override;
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

  // Prints a line, unless the run is quiet; safe from any thread.
  void Print(const std::string& text);
  // Prints a line about what failed or what was installed or staged, quiet or not; a
  // quiet run's first such line comes under the product's line. Safe from any thread.
  void Report(const std::string& text);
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
  // The files screen's rows and total: `always` in what a quiet run prints too.
  void PrintFiles(bool always = false);
  // "Installed: LABEL  SIZE" (or "Staged:") for each group that the installation took.
  void ReportGroups(const std::vector<const CUpdateGroup*>& groups, bool staged);
  void Emit(const std::string& text);  // with outputMutex_ held
  void Toggle(size_t row);

  // Before controller_: its worker calls Wake until controller_'s end joins it.
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::istream& in_;
  std::FILE* out_;
  const bool unattended_;
  const bool terminal_;
  const bool quiet_;
  std::mutex outputMutex_;
  bool progressShown_ = false;
  std::string productLine_;         // "Updater: product to update: ..."
  bool productLineShown_ = false;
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
