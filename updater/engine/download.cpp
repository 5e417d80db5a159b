// The download phase: every selected item, group by group, into "\windows\temp\".
#include <chrono>
#include <thread>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"

namespace {

bool IsServerAnswer(platform::ErrorKind kind) {
  return kind == platform::ErrorKind::NotConnected || kind == platform::ErrorKind::HttpStatus;
}
bool IsNetwork(platform::ErrorKind kind) {
  return kind == platform::ErrorKind::Network || kind == platform::ErrorKind::Incomplete;
}

}  // namespace

// In the download, the server's answer that was not the file reads as a missing file, and
// a network that failed names the URL, whatever the answer; a refusal and a device that
// could not take the file say so as the fetch worded them.
platform::Error CUpdaterDoc::DownloadFailure(const platform::Error& fetched) const {
  std::u16string shown;
  if (IsServerAnswer(fetched.kind())) shown = m_strings.Load(IDS_ERR_FILE_NOT_FOUND);
  if (IsNetwork(fetched.kind()))
    shown = FillMessage(m_strings.Load(IDS_ERR_NETWORK), {platform::Widen(m_http.LastUrl())});
  if (shown.empty()) return fetched;
  platform::Error worded(fetched.kind(), platform::Narrow(shown));
  if (const platform::Error* cause = fetched.cause()) worded.CausedBy(*cause);
  return worded;
}

void CUpdaterDoc::DownloadSelected() {
  m_bCancel = 0;
  m_lastError.reset();
  m_bBusy = 1;
  m_bDownloading = 0;
  WaitCursor cursor(m_ui);
  m_bDownloadStarted = 1;

  IDownloadDialog* dialog = m_pDownloadDlg.get();
  const std::u16string updating = m_bUpdatingUpdater ? m_strUpdaterProduct : m_strProduct;
  std::u16string groupText;
  const staging::PendingStagedFiles pending = staging::PendingStagedFiles::Read(m_device);
  const bool staging = m_bPostResetCopy || m_bUpdatingUpdater;
  m_installation.BeginDownload();
  bool fetchedAny = false;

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
  const std::u16string folder = m_strServerPath + updating + u"/";
  for (CUpdateGroup& group : *m_pGroups) {
    if (m_bCancel) break;
    std::int64_t groupDone = 0;
    if (dialog) dialog->SetGroupProgress(group.m_nTotalSize, groupDone);
    for (CUpdateItem* item : group.m_items) {
      if (m_bCancel) break;
      m_pCurrentItem = item;
      if (!item->m_bSelected) continue;
      if (!m_installation.MayDownload(pending, *item, ItemFolder(*item), staging)) {
        // Its name in "\windows\temp" belongs to a staged file of another target until
        // the boot; the other files still come.
        formats::WriteLog(m_device, u"not downloaded, waits for the reset: " + item->m_strName);
        continue;
      }
      groupText = group.m_strLabel;
      if (dialog) dialog->ShowTexts(updating, groupText);
      m_bFileDone = 0;
      // A cancelled file ends the loop on the flag, as a whole one would.
      const platform::Status fetched = FetchItem(*item, folder);
      if (!fetched.ok() && !fetched.cancelled()) {
        m_ui.SetDownloadFailed(1);
        m_bDownloading = 0;
        ReportError(DownloadFailure(fetched.error()));
        m_bBusy = 0;
        if (dialog) dialog->End(1);
        return;
      }
      m_bFileDone = 1;
      m_bDownloaded = 1;
      fetchedAny = true;
      if (item->m_nSize > 0) groupDone += item->m_nSize;
      if (dialog) dialog->SetGroupProgress(group.m_nTotalSize, groupDone);
    }
  }

  (void)m_device.DeleteFile(engine::kManifestPath);
  m_bDownloading = 0;
  if (!m_bCancel && !fetchedAny && m_installation.AnyWaiting()) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.downloadEndPauseMs));
  if (dialog) dialog->End(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.downloadEndPauseMs));
}

unsigned DownloadThreadProc(void*) {
  g_pUpdaterDoc->DownloadSelected();
  return 0;
}
