#include "updater/ui/qt/qt_front_end.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "platform/text.h"

#include "updater/ui/exit_status.h"
#include "updater/ui/qt/progress_dialogs.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/qt/ui_thread.h"
#include "updater/ui/ui_texts.h"

namespace ui::qt {

namespace {

constexpr int kAutoQuitMs = 2000;

}  // namespace

QtFrontEnd::QtFrontEnd() = default;

QtFrontEnd::~QtFrontEnd() { Detach(); }

void QtFrontEnd::Attach(CUpdaterDoc& doc) {
  m_doc = &doc;
  m_controller = std::make_unique<FlowController>(doc, *this);
  FrameActions actions;
  actions.quit = [this] { Quit(); };
  actions.checkUpdates = [this] { Step([this] { m_controller->RunUpdateFlow(); }); };
  actions.update = [this] { Step([this] { m_controller->OnUpdateButton(); }); };
  actions.retryError = [this] { Step([this] { m_controller->OnRetryError(); }); };
  actions.retryAppRunning = [this] { Step([this] { m_controller->OnRetryAppRunning(); }); };
  actions.reset = [this] {
    m_resetRequested = true;
    Quit();
  };
  actions.newDocument = [this] { Step([this] { NewDocument(); }); };
  m_frame = std::make_unique<CMainFrame>(doc, actions);
}

void QtFrontEnd::Detach() {
  m_controller.reset();
  m_notice.reset();
}

void QtFrontEnd::Step(const std::function<void()>& step) {
  if (m_running || m_ended) return;
  m_running = true;
  step();
  m_running = false;
}

void QtFrontEnd::NewDocument() {
  (void)m_doc->OnNewDocument();
  // The start-up drops the update list: rows of the files screen would offer groups
  // with nothing in them, so the screen is emptied and left for the main screen.
  m_frame->FilesView().ClearList();
  if (m_frame->CurrentScreen() == SCREEN_FILES) m_doc->ShowMainScreen();
}

void QtFrontEnd::Quit() {
  if (m_ended) return;
  m_ended = true;
  if (m_frame) m_frame->close();
  if (m_end) m_end();
}

void QtFrontEnd::SetVersionText(const std::u16string& text) { m_frame->MainView().SetVersionText(ToQString(text)); }

void QtFrontEnd::SetProductText(const std::u16string& text) { m_frame->MainView().SetProductText(ToQString(text)); }

void QtFrontEnd::SetTrustNotice(const std::u16string& text) { m_frame->MainView().SetTrustNotice(ToQString(text)); }

void QtFrontEnd::StartAutoCheckTimer(int milliseconds) { m_frame->MainView().StartAutoCheck(milliseconds); }

void QtFrontEnd::BeginWaitCursor() {
  RunOnUiThread(m_frame.get(), [] { QApplication::setOverrideCursor(Qt::WaitCursor); });
}

void QtFrontEnd::EndWaitCursor() {
  RunOnUiThread(m_frame.get(), [] { QApplication::restoreOverrideCursor(); });
}

void QtFrontEnd::ShowMessage(const std::u16string& text) {
  const QString message = ToQString(text);
  RunOnUiThreadAndWait(m_frame.get(), [this, message] {
    QMessageBox box(QMessageBox::NoIcon, ToQString(kWindowTitle), message, QMessageBox::Ok, m_frame.get());
    box.setObjectName("messageBox");
    box.exec();
  });
}

void QtFrontEnd::BeginInstallNotice() {
  m_notice = std::make_unique<CUpgradeDlg>(m_frame.get());
  m_notice->show();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtFrontEnd::EndInstallNotice() { m_notice.reset(); }

void QtFrontEnd::EndProgram() {
  m_selfUpdateStarted = true;
  RunOnUiThread(m_frame.get(), [this] { Quit(); });
}

void QtFrontEnd::SwitchScreen(int code) {
  if (code == SCREEN_APP_RUNNING) m_frame->AppRunView().SetDetail(ToQString(m_doc->ErrorDetail()));
  m_frame->SwitchScreen(code);
}

void QtFrontEnd::SetErrorMessage(const std::u16string& message) {
  m_frame->ErrorView().SetMessage(ToQString(message));
  // Beside the message, what failed: on the screen, and for a script's log as the
  // console writes it.
  m_frame->ErrorView().SetDetail(ToQString(m_doc->ErrorDetail()));
  if (!m_doc->ErrorDetail().empty())
    std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(m_doc->ErrorDetail()).c_str());
}

void QtFrontEnd::SetResult(const std::u16string& message, bool offerReset) {
  m_resetOffered = offerReset;
  m_frame->DoneView().SetResult(ToQString(message), offerReset);
  // What the download brought, under the result.
  m_frame->DoneView().SetDetail(m_doc->m_bDownloaded ? QString::fromStdString(m_downloadSummary) : QString());
}

int QtFrontEnd::ExitStatus() const {
  if (m_selfUpdateStarted) return kExitSelfUpdateStarted;
  return ExitStatusForScreen(m_frame->CurrentScreen(), *m_doc, m_resetOffered);
}

void QtFrontEnd::StartAutoQuit() {
  QTimer::singleShot(kAutoQuitMs, m_frame.get(), [this] { Quit(); });
}

std::unique_ptr<CheckDialogWindow> QtFrontEnd::CreateCheckDialog() {
  return std::make_unique<CCheckDlg>(*m_doc, m_frame.get());
}

std::unique_ptr<DownloadDialogWindow> QtFrontEnd::CreateDownloadDialog() {
  auto dialog = std::make_unique<CDownloadDlg>(*m_doc, m_frame.get());
  m_downloadSummary.clear();
  dialog->SetSummaryHandler([this](const std::string& summary) { m_downloadSummary = summary; });
  return dialog;
}

void QtFrontEnd::FillList() { m_frame->FilesView().FillList(); }

void QtFrontEnd::WaitUntil(const std::function<bool()>& done, int pollMs) {
  if (done()) return;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(std::max(1, std::min(pollMs, 20)));
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace ui::qt
