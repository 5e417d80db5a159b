// Installation of the downloaded files: at once, or staged in "\windows\temp" with
// the list that copy.exe applies at the next boot.
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/staged_digests.h"
#include "updater/log/activity_log_writer.h"
#include "updater/staging/kept_updates.h"
#include "updater/staging/stage_file.h"

namespace {

// The folder an item goes to: the base itself for an empty destination, an absolute
// destination as it stands, a relative one under the base.
std::u16string TargetFolder(const std::u16string& base, const std::u16string& dest) {
  if (dest.empty()) return base + u"\\";
  if (dest[0] == u'\\') return dest;
  return base + u"\\" + dest;
}

// The digest a download was verified against, when it was.
std::string VerifiedDigest(const engine::FetchExpectation& expect) {
  return expect.sha256.value_or(std::string());
}

}  // namespace

std::u16string CUpdaterDoc::ItemFolder(const CUpdateItem& item) const {
  return ItemFolderIn(m_bUpdatingUpdater ? m_strAppDir : m_strProductDir, item);
}

std::u16string CUpdaterDoc::ItemFolderIn(const std::u16string& base, const CUpdateItem& item) {
  return TargetFolder(base, item.m_strDir);
}

void CUpdaterDoc::InstallSelected() {
  m_ui.BeginInstallNotice();
  m_bError = 0;  // the outcome of this installation, whatever an earlier download left
  m_lastError.reset();
  const bool staging = m_bPostResetCopy || m_bUpdatingUpdater;
  const std::u16string& base = m_bUpdatingUpdater ? m_strAppDir : m_strProductDir;
  const std::u16string source(formats::kTempFolder);
  const staging::PendingStagedFiles pending = staging::PendingStagedFiles::Read(m_device);
  m_installation.BeginInstallation();
  std::vector<formats::StagedFile> staged;
  std::vector<formats::StagedDigest> stagedDigests;
  std::vector<CUpdateItem*> direct;

  if (m_pUpdateList)
    for (CUpdateItem& item : *m_pUpdateList) {
      if (!item.m_bSelected) continue;
      if (m_bCancel) {
        m_installation.NoteNotInstalled(item);
        continue;
      }
      if (m_bPostResetCopy) activity::WriteLog(m_device, u"post reset copy enabled");
      // The file of that name in "\windows\temp" is a staged one that waits for the boot.
      if (m_installation.Waits(item) || !pending.Allows(item.m_strName, ItemFolder(item), staging)) {
        m_installation.NoteWaiting(item);
        continue;
      }
      // Staged only at the size its download had to bring.
      const engine::FetchExpectation expect = DownloadExpectation(item);
      if (!staging) {
        direct.push_back(&item);
        continue;
      }
      if (!StageFile(source, base, item.m_strDir, item.m_strName, expect.exactSize.value_or(-1), staged)) {
        m_installation.NoteNotInstalled(item);
        continue;
      }
      const platform::Result<std::int64_t> length = m_device.FileLength(source + u"\\" + item.m_strName);
      stagedDigests.push_back({item.m_strName, staged.back().folder, length.ok() ? *length : -1,
                               VerifiedDigest(expect), base + u"\\" + std::u16string(formats::kInstalledVersionsName)});
    }
  KeepWhatIsReplaced(staging);
  const engine::Installation::Placement placed =
      m_installation.PlaceDirectly(m_device, source + u"\\", direct, [this](const CUpdateItem& item) {
        return TargetFolder(m_strProductDir, item.m_strDir);
      });

  platform::Status recorded;
  if (staging) {
    recorded = staging::RecordStagedFiles(m_device, m_strAppDir, staged, stagedDigests);
  } else {
    staging::EmptyTempFolder(m_device);
  }

  // Files placed but not yet on the disk are not recorded as installed: version.info
  // stays as it was, and the next run installs them again.
  if (recorded.ok() && placed.synced.ok()) WriteInstalledVersions();
  if (!placed.synced.ok()) recorded = placed.synced;
  const platform::Status& installed = placed.lastFailure;
  // The detail is what failed last in a direct placement, when one did.
  const std::string detail = !installed.ok() ? installed.message() : recorded.ok() ? std::string() : recorded.message();
  if (const std::u16string& waitingName = m_installation.FirstWaitingName(); !waitingName.empty() && placed.synced.ok()) {
    ReportError(engine::Failure(platform::ErrorKind::Busy,
                                FillMessage(m_strings.Load(IDS_ERR_WAITS_FOR_RESET), {waitingName}), detail));
  } else if (!recorded.ok() || !m_installation.AllInstalled()) {
    const platform::ErrorKind kind = !recorded.ok() ? recorded.kind() : !installed.ok() ? installed.kind()
                                                                                         : platform::ErrorKind::Io;
    ReportError(engine::Failure(kind, m_strings.Load(IDS_ERR_NOT_INSTALLED), detail));
  }
  m_installation.End();
  m_ui.EndInstallNotice();
}

bool CUpdaterDoc::StageFile(const std::u16string& sourceDir, const std::u16string& baseDir,
                            const std::u16string& destDir, const std::u16string& name, std::int64_t expectedSize,
                            std::vector<formats::StagedFile>& stagedList) {
  platform::Result<formats::StagedFile> staged =
      staging::StageDownloadedFile(m_device, sourceDir + u"\\" + name, name, TargetFolder(baseDir, destDir),
                          expectedSize >= 0 ? std::optional<std::int64_t>(expectedSize) : std::nullopt);
  if (!staged.ok()) return false;
  stagedList.push_back(std::move(*staged));
  return true;
}
