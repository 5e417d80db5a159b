// Start-up of the document: settings, the product to update (from the command line,
// or from self.tmp after a self-update), the temporary folder and the boot shortcut.
#include "platform/startup_folder.h"
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/self_tmp.h"

namespace {

constexpr int kAutoCheckDelayMs = 500;

}  // namespace

bool CUpdaterDoc::OnNewDocument() {
  m_bUpdaterUpdate = 0;
  m_bDownloading = 0;
  m_bPostResetCopy = 0;
  m_bAppRunning = 0;
  m_bManifestError = 0;
  m_bDownloaded = 0;

  m_strServer = m_strings.Load(IDS_SERVER);
  m_strServerPath = m_strings.Load(IDS_SERVER_PATH);
  m_strUpdaterProduct = m_strings.Load(IDS_UPDATER_PRODUCT);

  platform::Result<std::u16string> exe = m_device.OwnExecutablePath();
  if (!exe.ok()) {
    ReportError(exe.error());
    return false;
  }
  const size_t slash = exe->rfind(u'\\');
  m_strAppDir = slash == std::u16string::npos ? *exe : exe->substr(0, slash + 1);

  m_bFileDone = 0;
  m_bUpdatingUpdater = 0;
  ReleaseUpdateList();

  const std::u16string selfTmp = m_strAppDir + std::u16string(formats::kSelfTmpFileName);
  if (platform::Result<std::string> handOff = m_device.ReadFile(selfTmp, formats::kMaxSelfTmpBytes); handOff.ok()) {
    if (handOff->empty()) {
      // Removed first, so that the next start is a normal one.
      if (m_device.DeleteFile(selfTmp).ok()) (void)m_device.SyncFolder(m_strAppDir);
      return false;
    }
    formats::SelfUpdateHandOff parsed = formats::ParseSelfTmp(*handOff);
    m_strProduct = std::move(parsed.product);
    if (parsed.productDir) m_strProductDir = std::move(*parsed.productDir);
    m_bAfterSelfUpdate = 1;
  } else {
    (void)m_device.DeleteFile(formats::kActivityLogPath);
    ReadCommandLine();
    m_bAfterSelfUpdate = 0;
  }

  m_bDownloadStarted = 0;
  m_ui.SetVersionText(m_strings.Load(IDS_UPDATER_VERSION));
  m_ui.SetProductText(m_strProduct);
  m_ui.SetTrustNotice(UpdatesUnverified() ? m_strings.Load(IDS_UNVERIFIED) : std::u16string());

  // Gone from the disk before this run changes anything: a power cut must not bring
  // back a hand-off that was taken, to be taken again by the next start.
  if (m_device.DeleteFile(selfTmp).ok()) (void)m_device.SyncFolder(m_strAppDir);
  (void)m_device.CreateFolders(formats::kTempFolder);
  staging::EmptyTempFolder(m_device);
  // What a run that was killed while replacing files left beside them.
  m_device.RemoveStaleTemporaries(m_strAppDir);
  if (!m_strProductDir.empty()) m_device.RemoveStaleTemporaries(m_strProductDir);

  const std::u16string shortcut = std::u16string(platform::kStartupFolder) + std::u16string(engine::kBootShortcutName);
  (void)platform::CreateShortcut(m_device, shortcut, u"\"" + m_strAppDir + u"copy.exe\"");

  if (m_bAfterSelfUpdate) m_ui.StartAutoCheckTimer(kAutoCheckDelayMs);
  return true;
}

bool CUpdaterDoc::ReadCommandLine() {
  m_strCmdLine = m_commandLine;
  if (m_strCmdLine.empty()) return false;

  // Both values stand behind prefixes that are not examined: five characters before
  // the product ("-app=") and six before the folder ("-path=").
  const size_t space = m_strCmdLine.find(u' ');
  const size_t firstWord = space == std::u16string::npos ? m_strCmdLine.size() : space;
  m_strProduct = firstWord > 5 ? m_strCmdLine.substr(5, firstWord - 5) : std::u16string();

  std::u16string rest;
  if (space != std::u16string::npos)
    for (char16_t c : std::u16string_view(m_strCmdLine).substr(space + 1))
      if (c != u'"' && c != u'\'') rest += c;
  m_strProductDir = rest.size() > 6 ? rest.substr(6) : std::u16string();
  return true;
}
