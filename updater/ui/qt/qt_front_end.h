// The graphical front end: the frame and its screens, the progress dialogs, and the
// engine's requests handed to the user-interface thread.
#pragma once

#include <QDialog>
#include <memory>

#include "updater/ui/flow_controller.h"
#include "updater/ui/front_end.h"
#include "updater/ui/qt/main_frame.h"

namespace ui::qt {

class QtFrontEnd : public FrontEnd {
 public:
  QtFrontEnd();
  ~QtFrontEnd() override;

  // Creates the frame and the controller for the document; before its start-up.
  void Attach(CUpdaterDoc& doc);
  // Stops what still runs for the document; before the document goes.
  void Detach();
  CMainFrame& frame() { return *frame_; }
  FlowController& controller() { return *controller_; }
  bool resetRequested() const { return resetRequested_; }
  bool ended() const { return ended_; }
  // The exit status of the run, once it has ended.
  int ExitStatus() const;
  // What ends the program once the frame has closed (the application's event loop).
  void SetEndHandler(std::function<void()> end) { end_ = std::move(end); }

  // IUpdaterUi
  void SetVersionText(const std::u16string& text) override;
  void SetProductText(const std::u16string& text) override;
  void SetTrustNotice(const std::u16string& text) override;
  void StartAutoCheckTimer(int milliseconds) override;
  void BeginWaitCursor() override;
  void EndWaitCursor() override;
  void ShowMessage(const std::u16string& text) override;
  void BeginInstallNotice() override;
  void EndInstallNotice() override;
  void EndProgram() override;
  void SwitchScreen(int code) override;
  void SetErrorMessage(const std::u16string& message) override;
  void SetResult(const std::u16string& message, bool offerReset) override;
  void StartAutoQuit() override;

  // FrontEnd
  std::unique_ptr<CheckDialogWindow> CreateCheckDialog() override;
  std::unique_ptr<DownloadDialogWindow> CreateDownloadDialog() override;
  void FillList() override;
  void WaitUntil(const std::function<bool()>& done, int pollMs) override;

 private:
  // Runs a controller step unless one is already running (a click during a wait).
  void Step(const std::function<void()>& step);
  // Ctrl+N: the document's start-up again.
  void NewDocument();
  void Quit();

  CUpdaterDoc* doc_ = nullptr;
  std::unique_ptr<CMainFrame> frame_;
  std::unique_ptr<FlowController> controller_;
  std::unique_ptr<QDialog> notice_;
  bool running_ = false;
  bool ended_ = false;
  bool resetRequested_ = false;
  bool resetOffered_ = false;
  bool selfUpdateStarted_ = false;
  std::function<void()> end_;
  std::string downloadSummary_;  // of the last download, for the result screen
};

}  // namespace ui::qt
