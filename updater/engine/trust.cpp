// Signed updates: the trust anchor "update.pub" in the client's folder, the detached
// signature "update.info.minisig" beside every manifest, the manifests' serials and
// expiry, and the signed size and digest of every file.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/text_lines.h"
#include "updater/verify/signature.h"

namespace {

constexpr std::u16string_view kSignatureName = u"update.info.minisig";
constexpr std::int64_t kMaxSignatureBytes = 64 << 10;
// A key file is two short lines; the serials one short line a product.
constexpr std::int64_t kMaxTrustAnchorBytes = 4 << 10;
constexpr std::int64_t kMaxAcceptedSerialsBytes = 1 << 20;

std::u16string ManifestOf(const std::u16string& product) { return u"update.info of " + product; }

std::u16string Count(size_t n) { return platform::Widen(std::to_string(n)); }

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal number that fits; nothing before or after it.
std::optional<std::uint64_t> ParseSerial(std::string_view text) {
  std::uint64_t value = 0;
  if (!AllDigits(text)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "YYYY-MM-DDThh:mm:ssZ" exactly, every field in its range, as seconds since the epoch.
std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kShape[i]) return std::nullopt;
  auto field = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(5, 2) - 1;
  tm.tm_mday = field(8, 2);
  tm.tm_hour = field(11, 2);
  tm.tm_min = field(14, 2);
  tm.tm_sec = field(17, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&tm));
  // A day past its month's end (February 30) rolls into the next month.
  if (tm.tm_mday != field(8, 2)) return std::nullopt;
  return seconds;
}

// The accepted serials: one line per server folder, "SERIAL FOLDER\n". The client writes
// this file whole, so anything else (a cut line, an empty file, a folder twice) means it
// was damaged, and guessing at what it held could let an older manifest back in.
struct AcceptedSerials {
  std::map<std::u16string, std::uint64_t> serials;
  std::u16string problem;  // empty when the file could be read as serials
};

AcceptedSerials ParseAcceptedSerials(std::string_view bytes) {
  AcceptedSerials out;
  if (bytes.empty()) {
    out.problem = u"is empty";
    return out;
  }
  if (bytes.back() != '\n') {
    out.problem = u"ends in the middle of a line";
    return out;
  }
  size_t number = 0;
  ForEachLfLine(bytes, [&](std::string_view line) {
    ++number;
    if (!out.problem.empty()) return;
    const size_t blank = line.find(' ');
    const std::optional<std::uint64_t> serial =
        blank == std::string_view::npos ? std::nullopt : ParseSerial(line.substr(0, blank));
    const std::string_view folder = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (!serial || folder.empty()) {
      out.problem = u"line " + Count(number) + u" is not \"SERIAL FOLDER\"";
      return;
    }
    if (!out.serials.emplace(platform::Widen(folder), *serial).second)
      out.problem = u"line " + Count(number) + u" names a folder a second time";
  });
  return out;
}

}  // namespace

bool CUpdaterDoc::Refuse(const std::u16string& file, const std::u16string& reason) {
  m_strError = FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {file, reason});
  return false;
}

bool CUpdaterDoc::TrustFileAbsent(std::u16string_view name) const {
  const platform::Result<std::string> text = m_device.ReadFile(m_strAppDir + std::u16string(name));
  return !text.ok() && text.error().kind() == platform::ErrorKind::NotFound;
}

bool CUpdaterDoc::UpdatesUnverified() const {
  return TrustFileAbsent(kTrustAnchorName) && TrustFileAbsent(kAcceptedSerialsName);
}

bool CUpdaterDoc::LoadTrustAnchor() {
  m_pTrustKey.reset();
  const std::u16string anchor(kTrustAnchorName);
  platform::Result<std::string> text = m_device.ReadFile(m_strAppDir + anchor, kMaxTrustAnchorBytes);
  if (!text.ok() && text.error().kind() == platform::ErrorKind::NotFound) {
    // A device that verified its updates once does not fall back to unverified ones
    // because its key went missing: that takes someone removing the record as well.
    if (TrustFileAbsent(kAcceptedSerialsName)) return true;  // the unsigned road
    return Refuse(anchor, u"is missing, but " + m_strAppDir + std::u16string(kAcceptedSerialsName) +
                              u" shows that this device took verified updates before; put update.pub back, or "
                              u"remove that file on purpose to take updates that are not verified");
  }
  if (!text.ok()) return Refuse(anchor, u"cannot be read: " + platform::Widen(text.error().message()));
  platform::Result<verify::PublicKey> key = verify::ParsePublicKeyFile(*text);
  if (!key.ok()) return Refuse(anchor, u"is not a public key: " + platform::Widen(key.error().message()));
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
  const platform::Status problem = verify::Verify(*m_pTrustKey, *signature, *manifest);
  if (!problem.ok()) return refuse(u"has no valid signature: " + platform::Widen(problem.message()));
  return true;
}

bool CUpdaterDoc::AcceptManifest(const std::u16string& serverFolder, const std::u16string& product) {
  if (!m_pTrustKey) return true;
  const std::u16string what = ManifestOf(product);
  auto refuse = [&](const std::u16string& reason) { return Refuse(what, reason); };
  // A tag that must appear once: the same line twice leaves open which one counts.
  auto once = [&](const std::vector<std::u16string>& lines, std::u16string_view tag) {
    if (lines.size() == 1) return true;
    if (lines.empty()) return refuse(u"has no <" + std::u16string(tag) + u"> line");
    return refuse(u"has " + Count(lines.size()) + u" <" + std::u16string(tag) + u"> lines");
  };

  // The signature vouches for the bytes, not for which product they belong to: a
  // manifest signed for another product must not install that product's files here.
  if (!once(m_manifestProducts, u"product")) return false;
  if (m_manifestProducts.front() != product)
    return refuse(u"is signed for product " + m_manifestProducts.front() + u" (asked for " + product + u")");

  if (!once(m_manifestSerials, u"serial")) return false;
  const std::optional<std::uint64_t> serial = ParseSerial(platform::Narrow(m_manifestSerials.front()));
  if (!serial) return refuse(u"has a serial that cannot be read: <serial>" + m_manifestSerials.front());

  if (m_manifestExpiries.size() > 1) return once(m_manifestExpiries, u"expires");
  if (!m_manifestExpiries.empty()) {
    const std::u16string& text = m_manifestExpiries.front();
    const std::optional<std::int64_t> expires = ParseUtcTime(platform::Narrow(text));
    if (!expires) return refuse(u"has an expiry that cannot be read: <expires>" + text);
    if (static_cast<std::int64_t>(std::time(nullptr)) > *expires) return refuse(u"expired at " + text);
  }

  // Rollback: a manifest older than one accepted before would bring back old files.
  const std::u16string record(kAcceptedSerialsName);
  const std::u16string path = m_strAppDir + record;
  platform::Result<std::string> stored = m_device.ReadFile(path, kMaxAcceptedSerialsBytes);
  const bool fresh = !stored.ok() && stored.error().kind() == platform::ErrorKind::NotFound;
  if (!stored.ok() && !fresh)
    return refuse(u"cannot be checked against " + record + u": " + platform::Widen(stored.error().message()));
  AcceptedSerials accepted = ParseAcceptedSerials(fresh ? std::string_view() : std::string_view(*stored));
  if (!fresh && !accepted.problem.empty())
    return Refuse(record, u"cannot be read as serials: " + accepted.problem +
                              u"; it keeps older manifests out, so remove it on purpose to start it afresh");
  if (fresh && !m_bSerialsStartNoted) {
    m_bSerialsStartNoted = true;
    const std::u16string notice = u"updater.exe: " + path + u" was not there: the record of accepted serials, "
                                  u"which keeps older manifests out, was started afresh";
    WriteLog(m_device, notice);
    std::fprintf(stderr, "%s\n", platform::ToDisplayUtf8(notice).c_str());
  }
  const auto found = accepted.serials.find(serverFolder);
  if (found != accepted.serials.end() && *serial < found->second)
    return refuse(u"is older than the one accepted before (serial " + m_manifestSerials.front() + u", accepted " +
                  platform::Widen(std::to_string(found->second)) + u")");
  if (found != accepted.serials.end() && *serial == found->second) return true;
  accepted.serials[serverFolder] = *serial;
  std::string bytes;
  for (const auto& [folder, value] : accepted.serials)
    bytes += std::to_string(value) + " " + platform::Narrow(folder) + "\n";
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
  expect.digestSigned = m_pTrustKey != nullptr;
  // A listed digest catches a body corrupted on its way whether or not a key vouches for it.
  if (const FileDigest* digest = ListedDigest(item.m_strName)) {
    expect.exactSize = digest->size;
    expect.sha256 = digest->sha256;
  } else if (m_pTrustKey) {
    expect.sha256 = "-";  // the check refuses this already; no file could ever match
  } else if (item.m_nKind != kindCvr) {
    // A "cvr" item's size was asked for under its server file, not the file it fetches.
    expect.exactSize = item.m_nSize;
  }
  return expect;
}
