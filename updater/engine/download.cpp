// The download phase on the document: its flags, the dialog and the messages around an
// engine::DownloadRun, which plans, runs and judges the items.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/text.h"
#include "updater/engine/download_run.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/server_wait.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"

namespace {

// What the run tells reaches the document's flags and the download dialog.
class DialogProgress : public engine::DownloadProgress {
 public:
  DialogProgress(CUpdaterDoc& doc, IDownloadDialog* dialog, std::u16string updating)
      : doc_(doc), dialog_(dialog), updating_(std::move(updating)) {}

  void GroupStarted(const CUpdateGroup& group) override {
    if (dialog_) dialog_->SetGroupProgress(group.m_nTotalSize, 0);
  }
  void ItemStarted(const CUpdateGroup& group, CUpdateItem& item) override {
    doc_.m_pCurrentItem = &item;
    if (dialog_) dialog_->ShowTexts(updating_, group.m_strLabel);
    doc_.m_bFileDone = 0;
  }
  void ItemCame(const CUpdateGroup& group, std::int64_t groupDone) override {
    doc_.m_bFileDone = 1;
    doc_.m_bDownloaded = 1;
    if (dialog_) dialog_->SetGroupProgress(group.m_nTotalSize, groupDone);
  }

 private:
  CUpdaterDoc& doc_;
  IDownloadDialog* dialog_;
  const std::u16string updating_;
};

}  // namespace

std::int64_t CUpdaterDoc::BytesDownloaded() const {
  std::lock_guard lock(m_downloadMutex);
  return m_download ? m_download->BytesReceived() : m_bytesDownloaded.load();
}

std::int64_t CUpdaterDoc::BytesReceived() const {
  std::lock_guard lock(m_downloadMutex);
  if (!m_download) return m_http.BytesRead();
  return m_download->BytesBeyondCome();
}

transfer::TransferOptions CUpdaterDoc::RunTransferOptions() const {
  const engine::TransferTuning& tuning = m_options.tuning;
  // The run's connections, and the root's log of transfers gone before its first request.
  transfer::TransferOptions options = m_http.Options();
  options.maxBytesPerSecond = tuning.maxBytesPerSecond;
  // A person at the screen decides by cancelling; nobody watches an unattended run.
  if (tuning.unattended) options.floor = tuning.floor;
  options.silenceNotice = tuning.silenceNotice;
  options.onSilence = [this](const transfer::SilenceNote& note) {
    NoteTransfer("no answer from " + note.server + " for " + transfer::DurationText(note.silentFor) +
                 (note.requests > 1 ? " (" + std::to_string(note.requests) + " requests)" : ""));
  };
  // Kept for later runs, whoever runs this one: an unattended run does not ask before it is over.
  options.onServerWait = [this](const transfer::ServerWaitNote& note) {
    if (platform::Status kept = engine::KeepServerWait(m_device, m_strAppDir, note, std::chrono::system_clock::now());
        !kept.ok())
      activity::WriteLog(m_device, platform::Widen(kept.error().Describe()));
  };
  return options;
}

// A passing failure of a file is tried again, each retry logged.
transfer::TransferOptions CUpdaterDoc::DownloadOptions() const {
  transfer::TransferOptions options = RunTransferOptions();
  options.retry = m_options.tuning.retry;
  if (m_options.tuning.jitter) options.jitter = m_options.tuning.jitter;
  options.onRetry = [this](const transfer::RetryNote& note) {
    NoteTransfer("retry " + std::to_string(note.retry) + " of " + note.url + " (" + note.cause +
                 (note.resumeFrom > 0 ? "), from byte " + std::to_string(note.resumeFrom) : ")"));
  };
  return options;
}

void CUpdaterDoc::NoteTransfer(const std::string& line) const {
  const std::u16string text = platform::Widen(line);
  activity::WriteLog(m_device, text);
  m_ui.ShowTransferNote(text);
}

void CUpdaterDoc::DownloadSelected() {
  m_bCancel = 0;
  m_lastError.reset();
  m_bBusy = 1;
  m_bDownloading = 0;
  WaitCursor cursor(m_ui);
  m_bDownloadStarted = 1;
  m_bytesDownloaded = 0;

  IDownloadDialog* dialog = m_pDownloadDlg.get();
  const std::u16string updating = m_bUpdatingUpdater ? m_strUpdaterProduct : m_strProduct;
  const staging::PendingStagedFiles pending = staging::PendingStagedFiles::Read(m_device);
  const bool staging = m_bPostResetCopy || m_bUpdatingUpdater;
  m_installation.BeginDownload();

  bool anySelected = false;
  if (!m_bCancel && m_pGroups)
    for (const CUpdateGroup& group : *m_pGroups) anySelected = anySelected || group.m_bSelected;
  if (!anySelected) {
    (void)m_device.DeleteFile(engine::kManifestPath);
    m_bBusy = 0;
    if (dialog) dialog->End(2);
    return;
  }

  m_bDownloading = 1;
  engine::DownloadWork work;
  work.groups = m_pGroups.get();
  work.updateList = m_pUpdateList.get();
  work.server = m_strServer;
  // The product's files come from the folder its manifest came from: its channel's, or its own.
  const std::u16string& productFolder = m_productServerName.empty() ? m_strProduct : m_productServerName;
  work.serverFolder = m_strServerPath + (m_bUpdatingUpdater ? m_strUpdaterProduct : productFolder) + u"/";
  work.appDir = m_strAppDir;
  work.itemFolder = [this](const CUpdateItem& item) { return ItemFolder(item); };
  work.mayDownload = [&](const CUpdateItem& item) {
    return m_installation.MayDownload(pending, item, ItemFolder(item), staging);
  };
  auto run = std::make_unique<engine::DownloadRun>(m_device, m_strings, m_trust, m_catalogue, m_bCancel, DownloadOptions());
  engine::DownloadRun* running = run.get();
  {
    std::lock_guard lock(m_downloadMutex);
    m_download = std::move(run);
  }
  DialogProgress progress(*this, dialog, updating);
  const engine::DownloadResult result = running->Run(work, progress);
  {
    std::lock_guard lock(m_downloadMutex);
    m_bytesDownloaded = result.bytesDownloaded;
    m_download.reset();
  }

  if (result.failure) {
    m_ui.SetDownloadFailed(1);
    m_bDownloading = 0;
    ReportError(*result.failure);
    m_bBusy = 0;
    if (dialog) dialog->End(1);
    return;
  }
  (void)m_device.DeleteFile(engine::kManifestPath);
  m_bDownloading = 0;
  if (!m_bCancel && !result.fetchedAny && m_installation.AnyWaiting()) {
    // Nothing came: the run ends on the message that asks for the reset.
    m_ui.SetDownloadFailed(1);
    ReportError(engine::Failure(platform::ErrorKind::Busy,
                                FillMessage(m_strings.Load(IDS_ERR_WAITS_FOR_RESET), {m_installation.FirstWaitingName()})));
    m_bBusy = 0;
    if (dialog) dialog->End(1);
    return;
  }
  m_bBusy = 0;
  if (dialog) dialog->StopProgressTimer();
  std::this_thread::sleep_for(std::chrono::milliseconds(m_options.timing.downloadEndPauseMs));
  if (dialog) dialog->End(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(m_options.timing.downloadEndPauseMs));
}

unsigned DownloadThreadProc(void*) {
  g_pUpdaterDoc->DownloadSelected();
  return 0;
}
