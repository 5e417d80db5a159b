// The transitions that fill a screen from the document and switch to it.
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"

void CUpdaterDoc::ShowErrorScreen() {
  m_ui.SwitchScreen(SCREEN_ERROR);
  m_ui.SetErrorMessage(m_strError);
}

void CUpdaterDoc::ShowMainScreen() { m_ui.SwitchScreen(SCREEN_MAIN); }

void CUpdaterDoc::ShowFilesScreen() {
  if (m_bPostResetCopy) activity::WriteLog(m_device, u"post reset copy enabled");
  m_ui.SwitchScreen(SCREEN_FILES);
}

void CUpdaterDoc::ShowAppRunningScreen() { m_ui.SwitchScreen(SCREEN_APP_RUNNING); }

void CUpdaterDoc::ShowDoneScreen() {
  // Files placed at once still leave an earlier staged installation to the reset.
  const bool reset = m_bPostResetCopy != 0 || StagedInstallationWaits();
  std::u16string message = m_strings.Load(reset ? IDS_UPDATED_RESET : IDS_UPDATED);
  if (!m_bDownloaded) message = m_strings.Load(IDS_NOT_UPDATED);
  m_ui.SetResult(message, reset);
  m_ui.SwitchScreen(SCREEN_DONE);
}

void CUpdaterDoc::ShowResetPendingScreen() {
  m_ui.SetResult(m_strings.Load(IDS_RESET_PENDING), true);
  m_ui.SwitchScreen(SCREEN_DONE);
}

void CUpdaterDoc::ShowNoUpdatesScreen() {
  m_ui.SwitchScreen(SCREEN_NO_UPDATES);
  // This screen starts the automatic quit; the other transitions here do not.
  m_ui.StartAutoQuit();
}
