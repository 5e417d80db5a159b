// Installation of the downloaded files: at once, or staged in "\windows\temp" with
// the list that copy.exe applies at the next boot.
#include "platform/device_path.h"
#include "platform/replacement_batch.h"
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/staged_digests.h"

namespace {

// The folder an item goes to: the base itself for an empty destination, an absolute
// destination as it stands, a relative one under the base.
std::u16string TargetFolder(const std::u16string& base, const std::u16string& dest) {
  if (dest.empty()) return base + u"\\";
  if (dest[0] == u'\\') return dest;
  return base + u"\\" + dest;
}

// The digest a download was verified against, when it was.
std::string VerifiedDigest(const FetchExpectation& expect) {
  return expect.sha256.value_or(std::string());
}

}  // namespace

std::u16string CUpdaterDoc::ItemFolder(const CUpdateItem& item) const {
  return TargetFolder(m_bUpdatingUpdater ? m_strAppDir : m_strProductDir, item.m_strDir);
}

void CUpdaterDoc::InstallSelected() {
  m_ui.BeginInstallNotice();
  m_bError = 0;  // the outcome of this installation, whatever an earlier download left
  m_lastError.reset();
  const bool staging = m_bPostResetCopy || m_bUpdatingUpdater;
  const std::u16string& base = m_bUpdatingUpdater ? m_strAppDir : m_strProductDir;
  const std::u16string source(kTempFolder);
  const PendingStagedFiles pending = PendingStagedFiles::Read(m_device);
  std::u16string waitingName = m_strWaitingName;
  m_notInstalled.clear();
  std::vector<StagedFile> staged;
  std::vector<StagedDigest> stagedDigests;
  std::vector<CUpdateItem*> direct;

  if (m_pUpdateList)
    for (CUpdateItem& item : *m_pUpdateList) {
      if (!item.m_bSelected) continue;
      if (m_bCancel) {
        m_notInstalled.insert(&item);
        continue;
      }
      if (m_bPostResetCopy) WriteLog(m_device, u"post reset copy enabled");
      // The file of that name in "\windows\temp" is a staged one that waits for the boot.
      if (m_waitingForReset.contains(&item) || !pending.Allows(item.m_strName, ItemFolder(item), staging)) {
        if (waitingName.empty()) waitingName = item.m_strName;
        m_notInstalled.insert(&item);
        continue;
      }
      // Staged only at the size its download had to bring.
      const FetchExpectation expect = DownloadExpectation(item);
      if (!staging) {
        direct.push_back(&item);
        continue;
      }
      if (!StageFile(source, base, item.m_strDir, item.m_strName, expect.exactSize, staged)) {
        m_notInstalled.insert(&item);
        continue;
      }
      const platform::Result<std::int64_t> length = m_device.FileLength(source + u"\\" + item.m_strName);
      stagedDigests.push_back({item.m_strName, staged.back().folder, length.ok() ? *length : -1,
                               VerifiedDigest(expect), base + u"\\" + std::u16string(kInstalledVersionsName)});
    }
  const platform::Status installed = InstallFiles(direct);

  platform::Status recorded;
  if (staging) {
    recorded = RecordStagedFiles(m_device, m_strAppDir, staged, stagedDigests);
  } else {
    EmptyTempFolder(m_device);
  }

  if (recorded.ok()) WriteInstalledVersions();
  // The detail is what failed last in a direct placement, when one did.
  const std::string detail = installed.ok() ? std::string() : installed.message();
  if (!waitingName.empty()) {
    ReportError(engine::Failure(platform::ErrorKind::Busy,
                                FillMessage(m_strings.Load(IDS_ERR_WAITS_FOR_RESET), {waitingName}), detail));
  } else if (!recorded.ok() || !m_notInstalled.empty()) {
    const platform::ErrorKind kind = !recorded.ok() ? recorded.kind() : !installed.ok() ? installed.kind()
                                                                                         : platform::ErrorKind::Io;
    ReportError(engine::Failure(kind, m_strings.Load(IDS_ERR_NOT_INSTALLED), detail));
  }
  m_notInstalled.clear();
  m_waitingForReset.clear();
  m_strWaitingName.clear();
  m_ui.EndInstallNotice();
}

platform::Status CUpdaterDoc::InstallFiles(const std::vector<CUpdateItem*>& items) {
  const std::u16string source = std::u16string(kTempFolder) + u"\\";
  platform::Status last;
  auto failed = [&](CUpdateItem* item, const platform::Status& status) {
    m_notInstalled.insert(item);
    WriteLog(m_device, platform::Widen(status.message()));
    last = status;
  };
  // A downloaded file goes to the last item that names it; the items before get copies.
  std::unordered_map<std::u16string, size_t> usesLeft;
  for (const CUpdateItem* item : items) ++usesLeft[platform::AsciiLowered(item->m_strName)];

  // Every file is made ready beside its target and synced before the first target is
  // replaced; then all are renamed and each folder synced once. A target is never
  // missing or half written, and version.info is rewritten only after all of it.
  platform::ReplacementBatch batch(m_device);
  std::vector<std::pair<CUpdateItem*, size_t>> ready;
  for (CUpdateItem* item : items) {
    const std::u16string folder = TargetFolder(m_strProductDir, item->m_strDir);
    const bool lastUse = --usesLeft[platform::AsciiLowered(item->m_strName)] == 0;
    if (platform::Status created = m_device.CreateFolders(folder); !created.ok()) {
      failed(item, created);
      continue;
    }
    const platform::Result<size_t> added = batch.Add(source + item->m_strName, folder + item->m_strName, lastUse);
    if (added.ok())
      ready.emplace_back(item, *added);
    else
      failed(item, added.error());
  }
  for (const auto& [item, index] : ready)
    if (platform::Status committed = batch.Commit(index); !committed.ok()) failed(item, committed);
  batch.SyncFolders();
  return last;
}

bool CUpdaterDoc::StageFile(const std::u16string& sourceDir, const std::u16string& baseDir,
                            const std::u16string& destDir, const std::u16string& name, std::int64_t expectedSize,
                            std::vector<StagedFile>& stagedList) {
  // On disk before the list that names it, so that the boot never applies half a file.
  const std::u16string staged = sourceDir + u"\\" + name;
  const platform::Result<std::int64_t> length = m_device.FileLength(staged);
  if (!length.ok() || (expectedSize >= 0 && *length != expectedSize) || !m_device.SyncFile(staged).ok()) return false;
  stagedList.push_back({name, TargetFolder(baseDir, destDir)});
  return true;
}
