// Signed updates on the document: the trust anchor "update.pub" in the client's folder,
// the detached signature "update.info.minisig" beside every manifest, the manifests'
// serials and expiry, and the signed size and digest of every file.
#include <ctime>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/reserved_names.h"

namespace {

std::u16string ManifestOf(const std::u16string& product) { return u"update.info of " + product; }

}  // namespace

platform::Error CUpdaterDoc::Refuse(const std::u16string& file, const std::u16string& reason) const {
  return engine::Failure(platform::ErrorKind::Refused, FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {file, reason}));
}

platform::Status CUpdaterDoc::Refuse(const engine::Refused& refused) const {
  if (!refused) return platform::Status::Ok();
  return Refuse(refused->file, refused->reason);
}

bool CUpdaterDoc::UpdatesUnverified() const { return engine::TrustState::Unverified(m_device, m_strAppDir); }

platform::Status CUpdaterDoc::LoadTrustAnchor() { return Refuse(m_trust.Load(m_device, m_strAppDir)); }

platform::Result<bool> CUpdaterDoc::TakeManifest(std::string_view manifest, const std::string* signature,
                                                 const std::u16string& serverFolder, const std::u16string& product) {
  const std::u16string what = ManifestOf(product);
  // Verified before it is read.
  if (m_trust.Signed()) {
    if (signature == nullptr) return Refuse(what, u"or its signature could not be read");
    if (platform::Status verified = Refuse(m_trust.CheckSignature(*signature, manifest, what)); !verified.ok())
      return verified.error();
  }
  ReadManifest(manifest);
  if (m_bManifestError) return false;
  if (platform::Status accepted = Refuse(m_trust.Accept(m_device, m_strAppDir, serverFolder, product, what,
                                                        static_cast<std::int64_t>(std::time(nullptr))));
      !accepted.ok())
    return accepted.error();
  return true;
}

engine::FetchExpectation CUpdaterDoc::DownloadExpectation(const CUpdateItem& item) const { return m_trust.Expectation(item); }
