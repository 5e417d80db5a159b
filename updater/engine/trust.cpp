// Signed updates: the trust anchor "update.pub" in the client's folder, the detached
// signature "update.info.minisig" beside every manifest, the manifests' serials and
// expiry, and the signed size and digest of every file.
#include <ctime>
#include <map>

#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/text_lines.h"
#include "updater/verify/signature.h"

namespace {

constexpr std::u16string_view kSignatureName = u"update.info.minisig";
constexpr std::int64_t kMaxSignatureBytes = 64 << 10;
// A key file is two short lines; the serials one short line a product.
constexpr std::int64_t kMaxTrustAnchorBytes = 4 << 10;
constexpr std::int64_t kMaxAcceptedSerialsBytes = 1 << 20;

std::u16string ManifestOf(const std::u16string& product) { return u"update.info of " + product; }

// "YYYY-MM-DDThh:mm:ssZ" as seconds since the epoch, or -1.
std::int64_t ParseUtcTime(const std::string& text) {
  std::tm tm{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<size_t>(consumed) != text.size())
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The accepted serials: one line per server folder, "SERIAL FOLDER".
std::map<std::u16string, std::uint64_t> ParseAcceptedSerials(std::string_view bytes) {
  std::map<std::u16string, std::uint64_t> serials;
  ForEachLfLine(bytes, [&](std::string_view line) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) return;
    std::uint64_t serial = 0;
    bool digits = true;
    for (char c : line.substr(0, blank)) {
      digits = digits && c >= '0' && c <= '9';
      serial = serial * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) serials[platform::Widen(line.substr(blank + 1))] = serial;
  });
  return serials;
}

}  // namespace

bool CUpdaterDoc::Refuse(const std::u16string& file, const std::u16string& reason) {
  m_strError = FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {file, reason});
  return false;
}

bool CUpdaterDoc::LoadTrustAnchor() {
  m_pTrustKey.reset();
  const std::u16string path = m_strAppDir + std::u16string(kTrustAnchorName);
  platform::Result<std::string> text = m_device.ReadFile(path, kMaxTrustAnchorBytes);
  if (!text.ok() && text.status().kind() == platform::ErrorKind::NotFound) return true;  // the unsigned road
  if (!text.ok()) {
    return Refuse(std::u16string(kTrustAnchorName), u"cannot be read: " + platform::Widen(text.status().message()));
  }
  verify::Outcome<verify::PublicKey> key = verify::ParsePublicKeyFile(*text);
  if (!key.ok()) {
    return Refuse(std::u16string(kTrustAnchorName), u"is not a public key: " + platform::Widen(key.problem().message()));
  }
  m_pTrustKey = std::make_unique<verify::PublicKey>(*key);
  return true;
}

bool CUpdaterDoc::VerifyManifestSignature(const std::u16string& serverFolder, const std::u16string& product) {
  if (!m_pTrustKey) return true;
  const std::u16string what = ManifestOf(product);
  auto refuse = [&](const std::u16string& reason) { return Refuse(what, reason); };
  const std::u16string temp(kTempFolderSlash);
  const std::u16string signaturePath = temp + std::u16string(kSignatureName);
  FetchExpectation expect;
  expect.maxSize = kMaxSignatureBytes;
  if (!FetchFile(m_strServer, serverFolder, std::u16string(kSignatureName), temp, expect))
    return refuse(u"has no signature: " + std::u16string(kSignatureName) + u" could not be fetched (" + m_strError + u")");
  platform::Result<std::string> signature = m_device.ReadFile(signaturePath, kMaxSignatureBytes);
  (void)m_device.DeleteFile(signaturePath);
  if (m_bCancel) return false;
  platform::Result<std::string> manifest = m_device.ReadFile(kManifestPath);
  if (!signature.ok() || !manifest.ok()) return refuse(u"or its signature could not be read");
  const verify::Problem problem = verify::Verify(*m_pTrustKey, *signature, *manifest);
  if (!problem.ok()) return refuse(u"has no valid signature: " + platform::Widen(problem.message()));
  return true;
}

bool CUpdaterDoc::AcceptManifest(const std::u16string& serverFolder, const std::u16string& product) {
  if (!m_pTrustKey) return true;
  const std::u16string what = ManifestOf(product);
  auto refuse = [&](const std::u16string& reason) { return Refuse(what, reason); };
  if (!m_manifestSerial) return refuse(u"has no serial");
  std::uint64_t serial = 0;
  for (char16_t c : *m_manifestSerial) serial = serial * 10 + static_cast<std::uint64_t>(c - u'0');

  if (m_manifestExpires) {
    const std::int64_t expires = ParseUtcTime(platform::Narrow(*m_manifestExpires));
    if (expires < 0) return refuse(u"has an expiry that cannot be read: " + *m_manifestExpires);
    if (static_cast<std::int64_t>(std::time(nullptr)) > expires) return refuse(u"expired at " + *m_manifestExpires);
  }

  // Rollback: a manifest older than one accepted before would bring back old files.
  const std::u16string path = m_strAppDir + std::u16string(kAcceptedSerialsName);
  platform::Result<std::string> stored = m_device.ReadFile(path, kMaxAcceptedSerialsBytes);
  if (!stored.ok() && stored.status().kind() != platform::ErrorKind::NotFound)
    return refuse(u"cannot be checked against the accepted serials: " + platform::Widen(stored.status().message()));
  std::map<std::u16string, std::uint64_t> accepted = ParseAcceptedSerials(stored.ok() ? *stored : std::string());
  const auto found = accepted.find(serverFolder);
  if (found != accepted.end() && serial < found->second)
    return refuse(u"is older than the one accepted before (serial " + *m_manifestSerial + u", accepted " +
                  platform::Widen(std::to_string(found->second)) + u")");
  if (found != accepted.end() && serial == found->second) return true;
  accepted[serverFolder] = serial;
  std::string bytes;
  for (const auto& [folder, value] : accepted) bytes += std::to_string(value) + " " + platform::Narrow(folder) + "\n";
  const platform::Status written = m_device.WriteFileAtomically(path, bytes);
  if (!written.ok()) return refuse(u"cannot have its serial recorded: " + platform::Widen(written.message()));
  return true;
}

const FileDigest* CUpdaterDoc::ListedDigest(const std::u16string& serverFile) const {
  const auto found = m_digests.find(platform::AsciiLowered(serverFile));
  return found == m_digests.end() ? nullptr : &found->second;
}

bool CUpdaterDoc::TakeSignedSizes() {
  if (!m_pUpdateList) return true;
  for (CUpdateItem& item : *m_pUpdateList) {
    if (m_bCancel) break;
    // The file fetched is the item's name; a "cvr" item is sized by its server file.
    const FileDigest* fetched = ListedDigest(item.m_strName);
    const FileDigest* sized = item.m_nKind == kindCvr ? ListedDigest(item.m_strServerFile) : fetched;
    if (fetched == nullptr || sized == nullptr) {
      const std::u16string& missing = fetched == nullptr ? item.m_strName : item.m_strServerFile;
      return Refuse(missing, u"has no digest in the signed manifest");
    }
    item.m_nSize = sized->size;
  }
  return true;
}

FetchExpectation CUpdaterDoc::DownloadExpectation(const CUpdateItem& item) const {
  FetchExpectation expect;
  if (!m_pTrustKey) {
    // A "cvr" item's size was asked for under its server file, not the file it fetches.
    if (item.m_nKind != kindCvr) expect.exactSize = item.m_nSize;
    return expect;
  }
  if (const FileDigest* digest = ListedDigest(item.m_strName)) {
    expect.exactSize = digest->size;
    expect.sha256 = digest->sha256;
  } else {
    expect.sha256 = "-";  // the check refuses this already; no file could ever match
  }
  return expect;
}
