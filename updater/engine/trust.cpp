// Signed updates on the document: the trust anchor in the client's folder (the key set
// "update.keys", else "update.pub" as its version 1), the detached signatures beside every
// manifest, the manifests' serials and expiry, and the signed size and digest of every file.
#include <ctime>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/trust_chain.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"

namespace {

std::u16string ManifestOf(const std::u16string& product) { return u"update.info of " + product; }

}  // namespace

platform::Error CUpdaterDoc::Refuse(const std::u16string& file, const std::u16string& reason) const {
  return engine::Failure(platform::ErrorKind::Refused, FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {file, reason}));
}

// An empty optional means accepted and becomes Ok; a filled one becomes the error the overload
// above builds.
platform::Status CUpdaterDoc::Refuse(const engine::Refused& refused) const {
  if (!refused) return platform::Status::Ok();
  return Refuse(refused->file, refused->reason);
}

bool CUpdaterDoc::UpdatesUnverified() const { return engine::TrustState::Unverified(m_device, m_strAppDir); }

platform::Status CUpdaterDoc::LoadTrustAnchor() { return Refuse(m_trust.Load(m_device, m_strAppDir)); }

platform::Result<bool> CUpdaterDoc::TakeManifest(std::string_view manifest, const std::vector<const std::string*>& signatures,
                                                 const std::u16string& serverFolder, const std::u16string& product) {
  const std::u16string what = ManifestOf(product);
  // Verified before it is read.
  if (m_trust.Signed()) {
    if (signatures.empty() || signatures.front() == nullptr) return Refuse(what, u"or its signature could not be read");
    // A key the set does not know may be a newer set's: the chain is walked first, so a
    // key the newer set retired is no longer taken while the transition signs with it.
    if (m_trust.NamesUnknownKey(signatures)) {
      const engine::KeySetSource source{m_strServer, m_strServerPath, CheckTransferOptions()};
      platform::Result<verify::KeySet> newest = engine::WalkKeySets(m_device, m_strAppDir, source, m_bCancel, m_trust.Keys());
      if (newest.cancelled()) return newest.error();
      if (!newest.ok() && newest.kind() == platform::ErrorKind::Refused)
        return Refuse(u"the server's key set", platform::Widen(newest.error().message()));
      if (!newest.ok()) {
        activity::WriteLog(m_device, platform::Widen(newest.error().Describe()));
        return engine::Failure(newest.kind(),
                               FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE),
                                           {u"the server's key set", u"could not be fetched: " +
                                                                         platform::Widen(newest.error().message())}),
                               newest.error().Describe());
      }
      if (newest->version != m_trust.Keys().version) m_trust.TakeKeySet(std::move(*newest));
    }
    if (platform::Status verified = Refuse(m_trust.CheckSignature(signatures, manifest, what)); !verified.ok())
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
