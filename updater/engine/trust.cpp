// Signed updates on the document: the trust anchor "update.pub" in the client's folder,
// the detached signature "update.info.minisig" beside every manifest, the manifests'
// serials and expiry, and the signed size and digest of every file.
#include <ctime>

#include "platform/text.h"
#include "updater/engine/updater_doc.h"

namespace {

constexpr std::u16string_view kSignatureName = u"update.info.minisig";
constexpr std::int64_t kMaxSignatureBytes = 64 << 10;

std::u16string ManifestOf(const std::u16string& product) { return u"update.info of " + product; }

}  // namespace

bool CUpdaterDoc::Refuse(const std::u16string& file, const std::u16string& reason) {
  m_strError = FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {file, reason});
  return false;
}

bool CUpdaterDoc::Refuse(const engine::Refused& refused) {
  return refused ? Refuse(refused->file, refused->reason) : true;
}

bool CUpdaterDoc::UpdatesUnverified() const { return engine::TrustState::Unverified(m_device, m_strAppDir); }

bool CUpdaterDoc::LoadTrustAnchor() { return Refuse(m_trust.Load(m_device, m_strAppDir)); }

bool CUpdaterDoc::VerifyManifestSignature(const std::u16string& serverFolder, const std::u16string& product) {
  if (!m_trust.Signed()) return true;
  const std::u16string what = ManifestOf(product);
  const std::u16string temp(kTempFolderSlash);
  const std::u16string signaturePath = temp + std::u16string(kSignatureName);
  FetchExpectation expect;
  expect.maxSize = kMaxSignatureBytes;
  const FetchOutcome fetched = FetchFile(m_strServer, serverFolder, std::u16string(kSignatureName), temp, expect);
  if (fetched == FetchOutcome::Cancelled) return false;
  if (fetched == FetchOutcome::Failed)
    return Refuse(what, u"has no signature: " + std::u16string(kSignatureName) + u" could not be fetched (" +
                            m_strError + u")");
  platform::Result<std::string> signature = m_device.ReadFile(signaturePath, kMaxSignatureBytes);
  (void)m_device.DeleteFile(signaturePath);
  if (m_bCancel) return false;
  platform::Result<std::string> manifest = m_device.ReadFile(kManifestPath);
  if (!signature.ok() || !manifest.ok()) return Refuse(what, u"or its signature could not be read");
  return Refuse(m_trust.CheckSignature(*signature, *manifest, what));
}

bool CUpdaterDoc::AcceptManifest(const std::u16string& serverFolder, const std::u16string& product) {
  return Refuse(m_trust.Accept(m_device, m_strAppDir, serverFolder, product, ManifestOf(product),
                               static_cast<std::int64_t>(std::time(nullptr))));
}

FetchExpectation CUpdaterDoc::DownloadExpectation(const CUpdateItem& item) const { return m_trust.Expectation(item); }
