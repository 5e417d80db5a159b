#include "updater/ui/flow_controller.h"

#include <chrono>

namespace ui {

namespace {

constexpr int kBusyPollMs = 250;

}  // namespace

FlowController::FlowController(CUpdaterDoc& doc, FrontEnd& frontEnd) : doc_(doc), frontEnd_(frontEnd) {}

FlowController::~FlowController() {
  doc_.CancelTransfer();
  doc_.CloseTransfer();
  if (worker_.joinable()) worker_.join();
}

void FlowController::StartWorker(unsigned (*procedure)(void*)) {
  FinishWorker();
  workerDone_ = false;
  worker_ = std::thread([this, procedure] {
    procedure(nullptr);
    workerDone_ = true;
    frontEnd_.Wake();
  });
  // The worker clears the cancel flag as its first step: a Cancel pressed before
  // that would be lost, so the dialog runs only once the worker is under way.
  frontEnd_.WaitUntil([this] { return doc_.m_bBusy == 1 || workerDone_; }, 1);
}

void FlowController::FinishWorker() {
  if (!worker_.joinable()) return;
  frontEnd_.WaitUntil([this] { return workerDone_.load(); }, kBusyPollMs);
  worker_.join();
}

void FlowController::Pause(int milliseconds) {
  if (milliseconds <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  frontEnd_.WaitUntil([until] { return std::chrono::steady_clock::now() >= until; }, milliseconds);
}

void FlowController::RunUpdateFlow() {
  FinishWorker();
  frontEnd_.m_bNoUpdates = 0;
  frontEnd_.m_bAppStillRunning = 0;
  productListFilled_ = false;
  RunBehindDialog(frontEnd_.CreateCheckDialog(), doc_.m_pCheckDlg, CheckThreadProc);
  Pause(doc_.Options().timing.closePauseMs);
  doc_.CloseTransfer();

  if (doc_.m_bCancel) {
    // Once the worker has ended, so that nothing it fetched stays behind.
    FinishWorker();
    staging::EmptyTempFolder(doc_.Device());
    return;
  }
  // The worker ended the dialog as its last step.
  FinishWorker();
  // The manifest is read; only a download to come still has a use for it.
  const bool downloadFollows =
      !doc_.m_bError && (doc_.m_bUpdaterUpdate || (!frontEnd_.m_bAppStillRunning && !frontEnd_.m_bNoUpdates));
  if (!downloadFollows) (void)doc_.Device().DeleteFile(engine::kManifestPath);
  if (doc_.m_bError) return doc_.ShowErrorScreen();
  if (doc_.m_bUpdaterUpdate) return UpdateTheUpdater();
  if (frontEnd_.m_bAppStillRunning) return doc_.ShowAppRunningScreen();
  if (frontEnd_.m_bNoUpdates) return doc_.m_bResetPending ? doc_.ShowResetPendingScreen() : doc_.ShowNoUpdatesScreen();
  frontEnd_.FillList();
  productListFilled_ = true;
  doc_.ShowFilesScreen();
}

void FlowController::RunCheckOnly() {
  FinishWorker();
  frontEnd_.m_bNoUpdates = 0;
  frontEnd_.m_bAppStillRunning = 0;
  RunBehindDialog(frontEnd_.CreateCheckDialog(), doc_.m_pCheckDlg, CheckThreadProc);
  doc_.CloseTransfer();
  FinishWorker();
  (void)doc_.Device().DeleteFile(engine::kManifestPath);
}

void FlowController::UpdateTheUpdater() {
  doc_.m_bUpdatingUpdater = 1;
  RunBehindDialog(frontEnd_.CreateDownloadDialog(), doc_.m_pDownloadDlg, DownloadThreadProc);
  frontEnd_.WaitUntil([this] { return doc_.m_bBusy == 0; }, kBusyPollMs);
  Pause(doc_.Options().timing.closePauseMs);
  doc_.CloseTransfer();
  FinishWorker();
  doc_.m_pDownloadDlg.reset();

  if (doc_.FinishSelfUpdate() == CUpdaterDoc::SelfUpdateEnd::Failed) doc_.ShowErrorScreen();
}

void FlowController::OnUpdateButton() {
  FinishWorker();
  frontEnd_.m_bDownloadFailed = 0;
  RunBehindDialog(frontEnd_.CreateDownloadDialog(), doc_.m_pDownloadDlg, DownloadThreadProc);
  Pause(doc_.Options().timing.closePauseMs);
  doc_.CloseTransfer();
  FinishWorker();
  doc_.m_pDownloadDlg.reset();

  if (doc_.m_bCancel) {
    Pause(doc_.Options().timing.cancelPauseMs);
    staging::EmptyTempFolder(doc_.Device());
    return;
  }
  if (frontEnd_.m_bDownloadFailed) {
    staging::EmptyTempFolder(doc_.Device());
    return doc_.ShowErrorScreen();
  }
  if (!doc_.m_bDownloaded) return doc_.ShowDoneScreen();
  doc_.InstallSelected();
  if (doc_.m_bError) return doc_.ShowErrorScreen();
  doc_.ShowDoneScreen();
}

void FlowController::OnRetryError() {
  // The client's own download starts a download phase too, but fills no list: the
  // files screen is only worth returning to after the product's download.
  if (doc_.m_bDownloadStarted && productListFilled_)
    doc_.ShowFilesScreen();
  else
    doc_.ShowMainScreen();
}

void FlowController::OnRetryAppRunning() { doc_.ShowMainScreen(); }

}  // namespace ui
