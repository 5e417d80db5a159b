// The document's reading of the manifest and of version.info, and the rewrite of
// version.info after an installation.
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/manifest.h"
#include "updater/log/activity_log_writer.h"

namespace {

constexpr std::u16string_view kVersionFileName = u"\\version.info";

}  // namespace

void CUpdaterDoc::ParseManifest() {
  platform::Result<std::string> bytes = m_device.ReadFile(engine::kManifestPath);
  if (!bytes.ok()) {
    WaitCursor cursor(m_ui);
    m_pCurrentItem = nullptr;
    m_catalogue.TakeManifest({}, {}, {}, {}, {});
    m_bPostResetCopy = 0;
    m_trust.ForgetManifest();
    m_phasing.ForgetManifest();
    if (bytes.error().kind() == platform::ErrorKind::ReadFailed) m_bManifestError = 0;
    return;
  }
  ReadManifest(*bytes);
}

void CUpdaterDoc::ReadManifest(std::string_view bytes) {
  WaitCursor cursor(m_ui);
  m_pCurrentItem = nullptr;
  m_catalogue.TakeManifest({}, {}, {}, {}, {});
  m_bPostResetCopy = 0;
  m_trust.ForgetManifest();
  formats::ManifestContent content = formats::ParseManifestText(bytes);
  m_catalogue.TakeManifest(std::move(content.bin), std::move(content.cfg), std::move(content.usr),
                           std::move(content.cvr), std::move(content.groups));
  if (content.serverVersion) m_strServerVer = std::move(*content.serverVersion);
  if (content.postResetCopy) m_bPostResetCopy = 1;
  m_phasing.TakeManifest(std::move(content.rollout));
  m_trust.TakeManifest(content);
  m_bManifestError = content.webPage ? 1 : 0;
}

std::unique_ptr<CFileList> CUpdaterDoc::ReadInstalledVersions(std::u16string_view dir) {
  platform::Result<std::unique_ptr<CFileList>> read = LoadInstalledVersions(dir);
  return read.ok() ? std::move(*read) : nullptr;
}

platform::Result<std::unique_ptr<CFileList>> CUpdaterDoc::LoadInstalledVersions(std::u16string_view dir) {
  // The client's own folder ends in a backslash: one separator, for the message.
  std::u16string path(dir);
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  path += kVersionFileName;
  platform::Result<std::string> bytes = m_device.ReadFile(path);
  if (!bytes.ok()) {
    if (bytes.error().kind() == platform::ErrorKind::ReadFailed) return std::make_unique<CFileList>();
    // Where it was looked for: a wrong installation folder shows at once. A file that is
    // there but refused (a FIFO, larger than any version file) is logged with the reason.
    const std::u16string detail = path + u": " + platform::Widen(bytes.error().message());
    if (bytes.error().kind() != platform::ErrorKind::NotFound) activity::WriteLog(m_device, detail);
    return platform::Error(bytes.error().kind(), platform::Narrow(detail)).InFile(platform::Narrow(path));
  }
  formats::InstalledVersions parsed = formats::ParseInstalledVersions(*bytes);
  if (parsed.writerVersion) m_strInstalledVer = std::move(*parsed.writerVersion);
  return std::make_unique<CFileList>(std::move(parsed.files));
}

void CUpdaterDoc::WriteInstalledVersions() {
  const std::u16string& dir = m_bUpdatingUpdater ? m_strAppDir : m_strProductDir;
  const std::string bytes = formats::FormatInstalledVersions(m_strUpdaterVersion, m_pUpdateList.get(), m_pInstalled.get(), &m_installation.NotInstalled());
  // Written beside the old file and renamed over it: a failure keeps the old file.
  const platform::Status written = m_device.WriteFileAtomically(dir + std::u16string(kVersionFileName), bytes);
  if (written.ok()) return;
  ReportError(engine::Failure(written.kind(), FillMessage(m_strings.Load(IDS_ERR_VERSION_FILE),
                                                          {m_bUpdatingUpdater ? m_strUpdaterProduct : m_strProduct})));
}
