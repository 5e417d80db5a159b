#include "updater/ui/qt/qt_front_end.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>

#include "platform/text.h"

#include "updater/ui/exit_status.h"
#include "updater/ui/qt/progress_dialogs.h"
#include "updater/ui/qt/small_screen.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/qt/ui_thread.h"
#include "updater/ui/ui_texts.h"

namespace ui::qt {

namespace {

constexpr int kAutoQuitMs = 2000;
// Between a box and the dialog it stands clear of.
constexpr int kBoxGap = 4;

// A box with an OK button, over the frame and clear of the window it is shown over (a
// progress dialog whose text it is about); its OK shows the keyboard's focus.
class MessageBoxClearOf : public QMessageBox {
 public:
  MessageBoxClearOf(const QString& text, QWidget* frame, const QWidget* under)
      : QMessageBox(QMessageBox::NoIcon, ToQString(kWindowTitle), text, QMessageBox::Ok, frame),
        frame_(frame),
        under_(under) {
    setObjectName("messageBox");
    ShowKeyboardFocus(*this);
  }

 protected:
  // The box has its size only once it is shown.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (!frame_ || !under_) return;
    const QRect area = frame_->geometry();
    const QRect dialog = under_->frameGeometry();
    QPoint at(area.left() + (area.width() - width()) / 2, dialog.bottom() + 1 + kBoxGap);
    // Below the window where the frame has room, else above it, else at the foot of
    // the frame.
    if (at.y() + height() > area.bottom() + 1) at.setY(dialog.top() - kBoxGap - height());
    if (at.y() < area.top()) at.setY(area.bottom() + 1 - height());
    move(at);
  }

 private:
  QWidget* frame_;
  QPointer<const QWidget> under_;
};

}  // namespace

QtFrontEnd::QtFrontEnd() = default;

QtFrontEnd::~QtFrontEnd() { Detach(); }

void QtFrontEnd::Attach(CUpdaterDoc& doc) {
  doc_ = &doc;
  controller_ = std::make_unique<FlowController>(doc, *this);
  FrameActions actions;
  actions.quit = [this] { Quit(); };
  actions.checkUpdates = [this] { Step([this] { controller_->RunUpdateFlow(); }); };
  actions.update = [this] { Step([this] { controller_->OnUpdateButton(); }); };
  actions.retryError = [this] { Step([this] { controller_->OnRetryError(); }); };
  actions.retryAppRunning = [this] { Step([this] { controller_->OnRetryAppRunning(); }); };
  actions.reset = [this] {
    resetRequested_ = true;
    Quit();
  };
  actions.newDocument = [this] { Step([this] { NewDocument(); }); };
  frame_ = std::make_unique<CMainFrame>(doc, actions);
}

// RunGraphicalClient calls this while its document still exists, since the document is destroyed
// before the front end. The frame stays; the later call from the destructor finds both pointers
// already empty.
void QtFrontEnd::Detach() {
  controller_.reset();
  notice_.reset();
}

void QtFrontEnd::Step(const std::function<void()>& step) {
  // A step can run nested event loops, in dialogs or WaitUntil, where another action may arrive.
  // Such an action is dropped, not queued.
  if (running_ || ended_) return;
  running_ = true;
  step();
  running_ = false;
}

void QtFrontEnd::NewDocument() {
  (void)doc_->OnNewDocument();
  // The start-up drops the update list: rows of the files screen would offer groups
  // with nothing in them, so the screen is emptied and left for the main screen.
  frame_->FilesView().ClearList();
  if (frame_->CurrentScreen() == SCREEN_FILES) doc_->ShowMainScreen();
}

void QtFrontEnd::Quit() {
  if (ended_) return;
  // Set before the frame closes: closeEvent calls the quit action again, and that inner call must
  // return at once.
  ended_ = true;
  if (frame_) frame_->close();
  // Ending a loop that hasn't started has no effect, so RunGraphicalClient also checks ended()
  // before it enters one.
  if (end_) end_();
}

void QtFrontEnd::SetVersionText(const std::u16string& text) { frame_->MainView().SetVersionText(ToQString(text)); }

void QtFrontEnd::SetProductText(const std::u16string& text) { frame_->MainView().SetProductText(ToQString(text)); }

void QtFrontEnd::SetTrustNotice(const std::u16string& text) { frame_->MainView().SetTrustNotice(ToQString(text)); }

void QtFrontEnd::StartAutoCheckTimer(int milliseconds) { frame_->MainView().StartAutoCheck(milliseconds); }

void QtFrontEnd::BeginWaitCursor() {
  // Qt keeps override cursors on a stack, so each call needs its matching EndWaitCursor.
  RunOnUiThread(frame_.get(), [] { QApplication::setOverrideCursor(Qt::WaitCursor); });
}

void QtFrontEnd::EndWaitCursor() {
  RunOnUiThread(frame_.get(), [] { QApplication::restoreOverrideCursor(); });
}

void QtFrontEnd::ShowMessage(const std::u16string& text) {
  const QString message = ToQString(text);
  RunOnUiThreadAndWait(frame_.get(), [this, message] {
    MessageBoxClearOf box(message, frame_.get(), QApplication::activeModalWidget());
    box.exec();
  });
}

void QtFrontEnd::BeginInstallNotice() {
  notice_ = std::make_unique<CUpgradeDlg>(frame_.get());
  notice_->show();
  // Lets the notice be drawn now, without a return to the event loop; user input stays queued
  // meanwhile.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtFrontEnd::EndInstallNotice() { notice_.reset(); }

void QtFrontEnd::EndProgram() {
  // Remembered for ExitStatus, where it outweighs whichever screen is showing.
  selfUpdateStarted_ = true;
  RunOnUiThread(frame_.get(), [this] { Quit(); });
}

void QtFrontEnd::SwitchScreen(int code) {
  // The detail is filled in before the switch, so the screen never appears with an older one.
  if (code == SCREEN_APP_RUNNING) frame_->AppRunView().SetDetail(ToQString(doc_->ErrorDetail()));
  frame_->SwitchScreen(code);
}

void QtFrontEnd::SetErrorMessage(const std::u16string& message) {
  frame_->ErrorView().SetMessage(ToQString(message));
  // Beside the message, what failed: on the screen, and for a script's log as the
  // console writes it.
  frame_->ErrorView().SetDetail(ToQString(doc_->ErrorDetail()));
  if (!doc_->ErrorDetail().empty())
    std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(doc_->ErrorDetail()).c_str());
}

void QtFrontEnd::SetResult(const std::u16string& message, bool offerReset) {
  resetOffered_ = offerReset;
  frame_->DoneView().SetResult(ToQString(message), offerReset);
  // What the download brought, under the result.
  frame_->DoneView().SetDetail(doc_->m_bDownloaded ? QString::fromStdString(downloadSummary_) : QString());
}

int QtFrontEnd::ExitStatus() const {
  if (selfUpdateStarted_) return kExitSelfUpdateStarted;
  return ExitStatusForScreen(frame_->CurrentScreen(), *doc_, resetOffered_);
}

void QtFrontEnd::StartAutoQuit() {
  // With the frame as context, the timer is dropped if the frame is destroyed first; if the
  // program has already ended, Quit just returns.
  QTimer::singleShot(kAutoQuitMs, frame_.get(), [this] { Quit(); });
}

std::unique_ptr<CheckDialogWindow> QtFrontEnd::CreateCheckDialog() {
  return std::make_unique<CCheckDlg>(*doc_, frame_.get());
}

std::unique_ptr<DownloadDialogWindow> QtFrontEnd::CreateDownloadDialog() {
  auto dialog = std::make_unique<CDownloadDlg>(*doc_, frame_.get());
  // Cleared for each new dialog, so that SetResult can't show the summary of an earlier download.
  downloadSummary_.clear();
  dialog->SetSummaryHandler([this](const std::string& summary) { downloadSummary_ = summary; });
  return dialog;
}

void QtFrontEnd::FillList() { frame_->FilesView().FillList(); }

// Waits in a local event loop, so timers and calls posted to this thread still run, while user
// input is held back until the wait is over.
void QtFrontEnd::WaitUntil(const std::function<bool()>& done, int pollMs) {
  if (done()) return;
  QEventLoop loop;
  QTimer poll;
  // Capturing by reference works because loop.exec returns before the locals go out of scope.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  // Keeps the interval between 1 and 20 ms: 500 becomes 20, and 0 becomes 1.
  poll.start(std::max(1, std::min(pollMs, 20)));
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace ui::qt
