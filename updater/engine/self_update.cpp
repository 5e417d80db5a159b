// The end of a self-update: the product is handed to the restarted client through
// self.tmp, SelfUpdate.exe is started and the client ends.
#include <cstdio>

#include "platform/processes.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/self_tmp.h"

void CUpdaterDoc::LaunchSelfUpdate() {
  // Complete or absent: a start that finds half a file would lose the product.
  (void)m_device.WriteFileAtomically(m_strAppDir + u"\\self.tmp", formats::FormatSelfTmp(m_strProduct, m_strProductDir));
  if (platform::Result<std::filesystem::path> program = m_device.ContainedHostPath(m_strAppDir + u"\\SelfUpdate.exe");
      program.ok()) {
    if (m_options.selfUpdateInPlace) {
      // SelfUpdate.exe, then the restarted client, take this process's place: the
      // terminal, the foreground and the exit status stay with the whole run.
      std::fflush(nullptr);
      (void)platform::ReplaceProcess(*program, {});
    }
    (void)platform::StartProcess(*program, {});
  }
  m_ui.EndProgram();
}

void CUpdaterDoc::ReleaseAll() {
  m_pCurrentItem = nullptr;
  m_catalogue.Clear();
  m_installation.End();
  m_pInstalled.reset();
  m_pCheckDlg.reset();
  m_pDownloadDlg.reset();
}

CUpdaterDoc::SelfUpdateEnd CUpdaterDoc::FinishSelfUpdate() {
  if (m_bCancel) {
    staging::EmptyTempFolder(m_device);
    ReleaseAll();
    m_bUpdatingUpdater = 0;
    return SelfUpdateEnd::Cancelled;
  }
  if (!m_bError) {
    InstallSelected();
    if (!m_bError) {
      LaunchSelfUpdate();
      return SelfUpdateEnd::Launched;
    }
  }
  staging::EmptyTempFolder(m_device);
  m_bUpdatingUpdater = 0;
  return SelfUpdateEnd::Failed;
}
