// The trust state: the key, the accepted serials and what the manifest signs.
#include "updater/engine/trust_state.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

#include "platform/text.h"
#include "updater/formats/accepted_serials.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/text_lines.h"
#include "updater/log/activity_log_writer.h"
#include "updater/verify/signature.h"

namespace {

// A key file is two short lines; the serials one short line a product.
constexpr std::int64_t kMaxTrustAnchorBytes = 4 << 10;
constexpr std::int64_t kMaxAcceptedSerialsBytes = 1 << 20;

std::u16string Count(size_t n) { return platform::Widen(std::to_string(n)); }

// Whether the client's folder holds no entry of that name (a dangling link is one).
bool FileAbsent(const platform::Device& device, const std::u16string& appDir, std::u16string_view name) {
  const platform::Result<std::string> text = device.ReadFile(appDir + std::u16string(name));
  return !text.ok() && text.error().kind() == platform::ErrorKind::NotFound;
}

}  // namespace

namespace engine {

bool TrustState::Unverified(const platform::Device& device, const std::u16string& appDir) {
  return FileAbsent(device, appDir, formats::kPublicKeyName) && FileAbsent(device, appDir, formats::kKeySetName) &&
         FileAbsent(device, appDir, formats::kSerialRecordName);
}

Refused TrustState::Load(const platform::Device& device, const std::u16string& appDir) {
  set_.reset();
  signedAt_.reset();
  // The newest key set the device took, where it took one; it fails closed.
  const std::u16string setName(formats::kKeySetName);
  platform::Result<std::string> setText = device.ReadFile(appDir + setName, verify::kMaxKeySetBytes);
  if (setText.ok()) {
    platform::Result<verify::KeySet> set = verify::ParseKeySet(*setText);
    if (!set.ok())
      return Refusal{setName, u"cannot be read as a key set: " + platform::Widen(set.error().message()) +
                                  u"; it holds the keys this device trusts, so put a good copy back"};
    set_ = std::move(*set);
    return std::nullopt;
  }
  if (setText.error().kind() != platform::ErrorKind::NotFound)
    return Refusal{setName, u"cannot be read: " + platform::Widen(setText.error().message())};

  const std::u16string anchor(formats::kPublicKeyName);
  platform::Result<std::string> text = device.ReadFile(appDir + anchor, kMaxTrustAnchorBytes);
  if (!text.ok() && text.error().kind() == platform::ErrorKind::NotFound) {
    // A device that verified its updates once does not fall back to unverified ones
    // because its key went missing: that takes someone removing the record as well.
    if (FileAbsent(device, appDir, formats::kSerialRecordName)) return std::nullopt;  // the unsigned road
    return Refusal{anchor, u"is missing, but " + appDir + std::u16string(formats::kSerialRecordName) +
                               u" shows that this device took verified updates before; put update.pub back, or "
                               u"remove that file on purpose to take updates that are not verified"};
  }
  if (!text.ok()) return Refusal{anchor, u"cannot be read: " + platform::Widen(text.error().message())};
  platform::Result<verify::PublicKey> key = verify::ParsePublicKeyFile(*text);
  if (!key.ok()) return Refusal{anchor, u"is not a public key: " + platform::Widen(key.error().message())};
  set_ = verify::KeySetOfKey(*key);
  return std::nullopt;
}

void TrustState::TakeManifest(formats::ManifestContent& content) {
  ForgetManifest();
  // Taken as they are and put in the order of their names, to be looked up in place;
  // equal names keep the manifest's order, and the last one listed counts.
  digests_ = std::move(content.digests);
  std::stable_sort(digests_.begin(), digests_.end(), ByServerFile);
  serials_ = std::move(content.serials);
  expiries_ = std::move(content.expiries);
  products_ = std::move(content.products);
  patches_ = std::move(content.patches);
}

void TrustState::ForgetManifest() {
  digests_.clear();
  serials_.clear();
  expiries_.clear();
  products_.clear();
  patches_.clear();
}

Refused TrustState::CheckSignature(const std::vector<const std::string*>& signatures, std::string_view manifest,
                                   const std::u16string& what) {
  signedAt_.reset();
  if (!set_) return std::nullopt;
  std::string problems;
  for (const std::string* text : signatures) {
    if (text == nullptr) continue;
    const platform::Result<verify::SignatureFile> signature = verify::ParseSignatureFile(*text);
    std::string problem;
    if (!signature.ok()) {
      problem = signature.error().message();
    } else if (const verify::PublicKey* key = set_->Release(signature->keyId); key == nullptr) {
      // Today's single key keeps its words; a set says which of its keys sign releases.
      problem = set_->version == 1 && set_->releases.size() == 1
                    ? "the signature is by key " + verify::KeyIdText(signature->keyId) + ", not by the trusted key " +
                          verify::KeyIdText(set_->releases.front().keyId)
                    : "the signature is by key " + verify::KeyIdText(signature->keyId) +
                          ", which is not a release key of the device's key set version " +
                          std::to_string(set_->version) + " (its release keys: " + verify::KeyIdsText(set_->releases) +
                          ")";
    } else if (const platform::Status verified = verify::Verify(*key, *signature, manifest); !verified.ok()) {
      problem = verified.message();
    } else {
      // minisign's own trusted comment starts "timestamp:SECONDS", as the publisher's does.
      const std::string& comment = signature->trustedComment;
      constexpr std::string_view kStamp = "timestamp:";
      std::int64_t at = 0;
      if (comment.starts_with(kStamp)) {
        const char* begin = comment.data() + kStamp.size();
        const char* end = comment.data() + comment.size();
        const auto [stop, error] = std::from_chars(begin, end, at);
        if (error == std::errc() && stop != begin && (stop == end || *stop == '\t')) signedAt_ = at;
      }
      return std::nullopt;
    }
    problems += (problems.empty() ? "" : "; ") + problem;
  }
  if (problems.empty()) return Refusal{what, u"or its signature could not be read"};
  return Refusal{what, u"has no valid signature: " + platform::Widen(problems)};
}

bool TrustState::NamesUnknownKey(const std::vector<const std::string*>& signatures) const {
  if (!set_) return false;
  for (const std::string* text : signatures) {
    if (text == nullptr) continue;
    const platform::Result<verify::SignatureFile> signature = verify::ParseSignatureFile(*text);
    if (signature.ok() && !set_->IsRelease(signature->keyId) && !set_->IsRoot(signature->keyId)) return true;
  }
  return false;
}

Refused TrustState::Accept(const platform::Device& device, const std::u16string& appDir,
                           const std::u16string& serverFolder, const std::u16string& product,
                           const std::u16string& what, std::int64_t now) {
  if (!set_) return std::nullopt;
  auto refuse = [&](const std::u16string& reason) { return Refused(Refusal{what, reason}); };
  // A tag that must appear once: the same line twice leaves open which one counts.
  auto once = [&](const std::vector<std::u16string>& lines, std::u16string_view tag) -> Refused {
    if (lines.size() == 1) return std::nullopt;
    if (lines.empty()) return refuse(u"has no <" + std::u16string(tag) + u"> line");
    return refuse(u"has " + Count(lines.size()) + u" <" + std::u16string(tag) + u"> lines");
  };

  // The signature vouches for the bytes, not for which product they belong to: a
  // manifest signed for another product must not install that product's files here.
  if (Refused refused = once(products_, u"product")) return refused;
  if (products_.front() != product)
    return refuse(u"is signed for product " + products_.front() + u" (asked for " + product + u")");

  if (Refused refused = once(serials_, u"serial")) return refused;
  const std::optional<std::uint64_t> serial = formats::ParseSerial(platform::Narrow(serials_.front()));
  if (!serial) return refuse(u"has a serial that cannot be read: <serial>" + serials_.front());

  // The earliest time the device believes: a clock that reads earlier (a flat battery)
  // does not make an expired manifest current again.
  const std::u16string timeRecord(formats::kClockFloorName);
  platform::Result<std::string> keptTime = device.ReadFile(appDir + timeRecord, kMaxAcceptedSerialsBytes);
  std::optional<std::int64_t> floor;
  if (keptTime.ok()) {
    const formats::AcceptedTime read = formats::ParseAcceptedTime(*keptTime);
    if (!read.problem.empty())
      return Refusal{timeRecord, u"cannot be read as a time: " + read.problem +
                                     u"; it keeps expired manifests out when the clock is wrong, so remove it on "
                                     u"purpose to start it afresh"};
    floor = read.publishedAt;
  } else if (keptTime.error().kind() != platform::ErrorKind::NotFound) {
    return refuse(u"cannot be checked against " + timeRecord + u": " + platform::Widen(keptTime.error().message()));
  }
  std::int64_t believed = now;
  if (floor && now < *floor) {
    believed = *floor;
    if (!clockNoted_) {
      clockNoted_ = true;
      const std::u16string notice = u"updater.exe: the device's clock reads " +
                                    platform::Widen(formats::UtcTimestamp(static_cast<std::time_t>(now))) +
                                    u", earlier than " + platform::Widen(formats::UtcTimestamp(static_cast<std::time_t>(*floor))) +
                                    u", when the newest manifest accepted was published: expiry is judged against that time";
      activity::WriteLog(device, notice);
      std::fprintf(stderr, "%s\n", platform::ToDisplayUtf8(notice).c_str());
    }
  }
  if (expiries_.size() > 1) return once(expiries_, u"expires");
  if (!expiries_.empty()) {
    const std::u16string& text = expiries_.front();
    const std::optional<std::int64_t> expires = formats::ParseUtcTime(platform::Narrow(text));
    if (!expires) return refuse(u"has an expiry that cannot be read: <expires>" + text);
    if (believed > *expires) return refuse(u"expired at " + text);
  }

  // Rollback: a manifest older than one accepted before would bring back old files.
  const std::u16string record(formats::kSerialRecordName);
  const std::u16string path = appDir + record;
  platform::Result<std::string> stored = device.ReadFile(path, kMaxAcceptedSerialsBytes);
  const bool fresh = !stored.ok() && stored.error().kind() == platform::ErrorKind::NotFound;
  if (!stored.ok() && !fresh)
    return refuse(u"cannot be checked against " + record + u": " + platform::Widen(stored.error().message()));
  formats::AcceptedSerials accepted = formats::ParseAcceptedSerials(fresh ? std::string_view() : std::string_view(*stored));
  if (!fresh && !accepted.problem.empty())
    return Refusal{record, u"cannot be read as serials: " + accepted.problem +
                               u"; it keeps older manifests out, so remove it on purpose to start it afresh"};
  if (fresh && !serialsStartNoted_) {
    serialsStartNoted_ = true;
    const std::u16string notice = u"updater.exe: " + path + u" was not there: the record of accepted serials, "
                                  u"which keeps older manifests out, was started afresh";
    activity::WriteLog(device, notice);
    std::fprintf(stderr, "%s\n", platform::ToDisplayUtf8(notice).c_str());
  }
  const auto found = accepted.serials.find(serverFolder);
  if (found != accepted.serials.end() && *serial < found->second)
    return refuse(u"is older than the one accepted before (serial " + serials_.front() + u", accepted " +
                  platform::Widen(std::to_string(found->second)) + u")");
  if (found != accepted.serials.end() && *serial == found->second) return std::nullopt;
  accepted.serials[serverFolder] = *serial;
  const std::string bytes = formats::FormatAcceptedSerials(accepted.serials);
  const platform::Status written = device.WriteFileAtomically(path, bytes);
  if (!written.ok()) return refuse(u"cannot have its serial recorded: " + platform::Widen(written.message()));
  // Only a signed publication time moves the floor on, never the device's clock: a clock
  // set years ahead cannot lock the device out once it is right again.
  if (signedAt_ && (!floor || *signedAt_ > *floor)) {
    const platform::Status timeWritten =
        device.WriteFileAtomically(appDir + timeRecord, formats::FormatAcceptedTime(*signedAt_));
    if (!timeWritten.ok())
      return refuse(u"cannot have its publication time recorded: " + platform::Widen(timeWritten.message()));
  }
  return std::nullopt;
}

bool TrustState::ByServerFile(const formats::FileDigest& a, const formats::FileDigest& b) {
  return a.serverFile < b.serverFile;
}

const formats::FileDigest* TrustState::Listed(const std::u16string& serverFile) const {
  const std::u16string lowered = platform::AsciiLowered(serverFile);
  const auto after = std::upper_bound(digests_.begin(), digests_.end(), lowered,
                                      [](const std::u16string& name, const formats::FileDigest& digest) {
                                        return name < digest.serverFile;
                                      });
  if (after == digests_.begin() || std::prev(after)->serverFile != lowered) return nullptr;
  return &*std::prev(after);
}

std::vector<formats::FilePatch> TrustState::PatchesFor(const std::u16string& serverFile) const {
  const std::u16string lowered = platform::AsciiLowered(serverFile);
  std::vector<formats::FilePatch> found;
  for (const formats::FilePatch& patch : patches_)
    if (patch.serverFile == lowered) found.push_back(patch);
  return found;
}

Refused TrustState::TakeSignedSizes(CUpdateList& items, const std::atomic<int>& cancel) const {
  for (CUpdateItem& item : items) {
    if (cancel) break;
    // The file fetched is the item's name, and its size is what the download brings; a
    // "cvr" item's server file is signed as well.
    const formats::FileDigest* fetched = Listed(item.m_strName);
    const formats::FileDigest* sized = item.m_nKind == formats::kindCvr ? Listed(item.m_strServerFile) : fetched;
    if (fetched == nullptr || sized == nullptr)
      return Refusal{fetched == nullptr ? item.m_strName : item.m_strServerFile,
                     u"has no digest in the signed manifest"};
    item.m_nSize = fetched->size;
  }
  return std::nullopt;
}

FetchExpectation TrustState::Expectation(const CUpdateItem& item) const {
  FetchExpectation expect;
  expect.digestSigned = set_.has_value();
  // A listed digest catches a body corrupted on its way whether or not a key vouches for it.
  if (const formats::FileDigest* digest = Listed(item.m_strName)) {
    expect.exactSize = digest->size;
    expect.sha256 = digest->sha256;
  } else if (set_) {
    expect.unlisted = true;  // the check refuses this already
  } else if (item.m_nKind != formats::kindCvr) {
    // A "cvr" item's size was asked for under its server file, not the file it fetches.
    // A negative size is one nobody said.
    if (item.m_nSize >= 0) expect.exactSize = item.m_nSize;
  }
  return expect;
}

}  // namespace engine
