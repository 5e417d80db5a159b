// Installation of the downloaded files: at once, or staged in "\windows\temp" with
// the list that copy.exe applies at the next boot.
#include "platform/device_path.h"
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"

namespace {

// The folder an item goes to: the base itself for an empty destination, an absolute
// destination as it stands, a relative one under the base.
std::u16string TargetFolder(const std::u16string& base, const std::u16string& dest) {
  if (dest.empty()) return base + u"\\";
  if (dest[0] == u'\\') return dest;
  return base + u"\\" + dest;
}

}  // namespace

void CUpdaterDoc::InstallSelected() {
  m_ui.BeginInstallNotice();
  m_bError = 0;  // the outcome of this installation, whatever an earlier download left
  const bool staging = m_bPostResetCopy || m_bUpdatingUpdater;
  const std::u16string& base = m_bUpdatingUpdater ? m_strAppDir : m_strProductDir;
  const std::u16string source(kTempFolder);
  m_notInstalled.clear();
  std::vector<StagedFile> staged;

  if (m_pUpdateList)
    for (CUpdateItem& item : *m_pUpdateList) {
      if (m_bCancel) break;
      if (!item.m_bSelected) continue;
      if (m_bPostResetCopy) WriteLog(m_device, u"post reset copy enabled");
      if (staging) {
        StageFile(source, base, item.m_strDir, item.m_strName, staged);
      } else {
        if (!InstallFile(source, m_strProductDir, item.m_strDir, item.m_strName)) m_notInstalled.insert(&item);
      }
    }

  bool recorded = true;
  if (staging) {
    // A staged installation that still waits for the boot keeps the records of the
    // files that this one does not stage again.
    std::vector<StagedFile> list;
    if (platform::Result<std::string> pending = m_device.ReadFile(kPostResetCopyListPath); pending.ok()) {
      std::unordered_set<std::u16string> restaged;
      for (const StagedFile& record : staged) restaged.insert(platform::AsciiLowered(record.name));
      for (StagedFile& record : ParsePostResetCopyList(*pending))
        if (!restaged.contains(platform::AsciiLowered(record.name))) list.push_back(std::move(record));
    }
    list.insert(list.end(), staged.begin(), staged.end());
    recorded = m_device.WriteFileAtomically(kPostResetCopyListPath, FormatPostResetCopyList(list)).ok();
  } else {
    EmptyTempFolder(m_device);
  }

  if (recorded) WriteInstalledVersions();
  if (!recorded || !m_notInstalled.empty()) {
    m_bError = 1;
    m_strError = m_strings.Load(IDS_ERR_NOT_INSTALLED);
  }
  m_notInstalled.clear();
  m_ui.EndInstallNotice();
}

bool CUpdaterDoc::InstallFile(const std::u16string& sourceDir, const std::u16string& baseDir,
                              const std::u16string& destDir, const std::u16string& name) {
  const std::u16string folder = TargetFolder(baseDir, destDir);
  // Copied beside the target and renamed over it: the target is never missing, and
  // the staged file stays for another item of the same name.
  return m_device.CreateFolders(folder).ok() &&
         m_device.CopyFileReplacing(sourceDir + u"\\" + name, folder + name).ok();
}

void CUpdaterDoc::StageFile(const std::u16string&, const std::u16string& baseDir, const std::u16string& destDir,
                            const std::u16string& name, std::vector<StagedFile>& stagedList) {
  stagedList.push_back({name, TargetFolder(baseDir, destDir)});
}
