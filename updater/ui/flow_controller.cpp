#include "updater/ui/flow_controller.h"

#include <chrono>

namespace ui {

namespace {

constexpr int kBusyPollMs = 250;

}  // namespace

FlowController::FlowController(CUpdaterDoc& doc, FrontEnd& frontEnd) : m_doc(doc), m_frontEnd(frontEnd) {}

FlowController::~FlowController() {
  m_doc.CancelTransfer();
  m_doc.CloseTransfer();
  if (m_worker.joinable()) m_worker.join();
}

void FlowController::StartWorker(unsigned (*procedure)(void*)) {
  FinishWorker();
  m_workerDone = false;
  m_worker = std::thread([this, procedure] {
    procedure(nullptr);
    m_workerDone = true;
  });
  // The worker clears the cancel flag as its first step: a Cancel pressed before
  // that would be lost, so the dialog runs only once the worker is under way.
  m_frontEnd.WaitUntil([this] { return m_doc.m_bBusy == 1 || m_workerDone; }, 1);
}

void FlowController::FinishWorker() {
  if (!m_worker.joinable()) return;
  m_frontEnd.WaitUntil([this] { return m_workerDone.load(); }, kBusyPollMs);
  m_worker.join();
}

void FlowController::Pause(int milliseconds) {
  if (milliseconds <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  m_frontEnd.WaitUntil([until] { return std::chrono::steady_clock::now() >= until; }, milliseconds);
}

void FlowController::RunUpdateFlow() {
  FinishWorker();
  m_frontEnd.m_bNoUpdates = 0;
  m_frontEnd.m_bAppStillRunning = 0;
  m_productListFilled = false;
  RunBehindDialog(m_frontEnd.CreateCheckDialog(), m_doc.m_pCheckDlg, CheckThreadProc);
  Pause(m_doc.m_timing.closePauseMs);
  m_doc.CloseTransfer();

  if (m_doc.m_bCancel) {
    // Once the worker has ended, so that nothing it fetched stays behind.
    FinishWorker();
    EmptyTempFolder(m_doc.Device());
    return;
  }
  // The worker ended the dialog as its last step.
  FinishWorker();
  // The manifest is read; only a download to come still has a use for it.
  const bool downloadFollows =
      !m_doc.m_bError && (m_doc.m_bUpdaterUpdate || (!m_frontEnd.m_bAppStillRunning && !m_frontEnd.m_bNoUpdates));
  if (!downloadFollows) (void)m_doc.Device().DeleteFile(engine::kManifestPath);
  if (m_doc.m_bError) return m_doc.ShowErrorScreen();
  if (m_doc.m_bUpdaterUpdate) return UpdateTheUpdater();
  if (m_frontEnd.m_bAppStillRunning) return m_doc.ShowAppRunningScreen();
  if (m_frontEnd.m_bNoUpdates) return m_doc.ShowNoUpdatesScreen();
  m_frontEnd.FillList();
  m_productListFilled = true;
  m_doc.ShowFilesScreen();
}

void FlowController::RunCheckOnly() {
  FinishWorker();
  m_frontEnd.m_bNoUpdates = 0;
  m_frontEnd.m_bAppStillRunning = 0;
  RunBehindDialog(m_frontEnd.CreateCheckDialog(), m_doc.m_pCheckDlg, CheckThreadProc);
  m_doc.CloseTransfer();
  FinishWorker();
  (void)m_doc.Device().DeleteFile(engine::kManifestPath);
}

void FlowController::UpdateTheUpdater() {
  m_doc.m_bUpdatingUpdater = 1;
  RunBehindDialog(m_frontEnd.CreateDownloadDialog(), m_doc.m_pDownloadDlg, DownloadThreadProc);
  m_frontEnd.WaitUntil([this] { return m_doc.m_bBusy == 0; }, kBusyPollMs);
  Pause(m_doc.m_timing.closePauseMs);
  m_doc.CloseTransfer();
  FinishWorker();
  m_doc.m_pDownloadDlg.reset();

  if (m_doc.FinishSelfUpdate() == CUpdaterDoc::SelfUpdateEnd::Failed) m_doc.ShowErrorScreen();
}

void FlowController::OnUpdateButton() {
  FinishWorker();
  m_frontEnd.m_bDownloadFailed = 0;
  RunBehindDialog(m_frontEnd.CreateDownloadDialog(), m_doc.m_pDownloadDlg, DownloadThreadProc);
  Pause(m_doc.m_timing.closePauseMs);
  m_doc.CloseTransfer();
  FinishWorker();
  m_doc.m_pDownloadDlg.reset();

  if (m_doc.m_bCancel) {
    Pause(m_doc.m_timing.cancelPauseMs);
    EmptyTempFolder(m_doc.Device());
    return;
  }
  if (m_frontEnd.m_bDownloadFailed) {
    EmptyTempFolder(m_doc.Device());
    return m_doc.ShowErrorScreen();
  }
  if (!m_doc.m_bDownloaded) return m_doc.ShowDoneScreen();
  m_doc.InstallSelected();
  if (m_doc.m_bError) return m_doc.ShowErrorScreen();
  m_doc.ShowDoneScreen();
}

void FlowController::OnRetryError() {
  // The client's own download starts a download phase too, but fills no list: the
  // files screen is only worth returning to after the product's download.
  if (m_doc.m_bDownloadStarted && m_productListFilled)
    m_doc.ShowFilesScreen();
  else
    m_doc.ShowMainScreen();
}

void FlowController::OnRetryAppRunning() { m_doc.ShowMainScreen(); }

}  // namespace ui
