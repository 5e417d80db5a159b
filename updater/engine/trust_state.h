// What the client trusts: the key in its folder, the serials of the manifests it
// accepted, and what the manifest just read signs (sizes, digests, serial, expiry,
// product). It hands out what each download must match.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "updater/formats/manifest.h"
#include "updater/formats/records.h"
#include "updater/verify/key_set.h"
#include "updater/verify/keys.h"

namespace engine {

// What a fetched file must be. A file that its manifest lists with a size and digest
// (signed or not) is refused, with a message that names it and says why, when it is
// not of that size and digest; any other expectation fails as a missing file does.
struct FetchExpectation {
  std::optional<std::int64_t> exactSize;  // the answer's length, when known
  std::optional<std::string> sha256;  // listed in the manifest: lower-case hex
  bool digestSigned = false;          // the manifest that lists it was verified
  // A signed run asks for a file its manifest does not sign: no answer can be it.
  bool unlisted = false;
  std::u16string what;  // how messages name the file, when not by its name
  // false: the caller words what a failure means in the log, and the fetch writes nothing there.
  bool logsFailure = true;

  std::u16string_view DigestWord() const { return digestSigned ? u"signed" : u"listed"; }
};

// A file or manifest refused: what is named, and why.
struct Refusal {
  std::u16string file;
  std::u16string reason;
};
using Refused = std::optional<Refusal>;  // empty: accepted

class TrustState {
 public:
  // Reads the anchor from the client's folder: the key set kept there, else the key of
  // update.pub as version 1. An anchor that is there but cannot be read or used is
  // refused, never taken as none (a damaged key set never falls back to update.pub); so
  // is a missing key where the record of accepted serials shows that the device took
  // verified updates before.
  Refused Load(const platform::Device& device, const std::u16string& appDir);
  // Neither an anchor nor the record of accepted serials is there: the run takes
  // updates that are not verified, and says so.
  static bool Unverified(const platform::Device& device, const std::u16string& appDir);
  bool Signed() const { return set_.has_value(); }
  // The set trusted now; only when Signed().
  const verify::KeySet& Keys() const { return *set_; }
  // A newer set was taken (and kept): it is trusted from now on.
  void TakeKeySet(verify::KeySet set) { set_ = std::move(set); }

  // What a manifest just read signs; replaces what the one before signed.
  void TakeManifest(formats::ManifestContent& content);
  void ForgetManifest();

  // Whether one of `signatures` (those that came, each a minisign signature file) is a
  // release key's of the set over `manifest`; `what` names the manifest. The time the
  // one that verifies was made is kept for Accept.
  Refused CheckSignature(const std::vector<const std::string*>& signatures, std::string_view manifest,
                         const std::u16string& what);
  // Whether a signature names a key the set does not know: a newer set may name it.
  bool NamesUnknownKey(const std::vector<const std::string*>& signatures) const;
  // The manifest's product, serial and expiry, and the serial recorded as accepted
  // for its server folder. The expiry is judged against `now` or, where the clock is
  // earlier, the publication time of the newest manifest accepted before, which moves
  // on to this manifest's once it is accepted.
  Refused Accept(const platform::Device& device, const std::u16string& appDir, const std::u16string& serverFolder,
                 const std::u16string& product, const std::u16string& what, std::int64_t now);

  // The size and digest the manifest lists for a file as the client requests it.
  const formats::FileDigest* Listed(const std::u16string& serverFile) const;
  // The patches the manifest lists for a file as the client requests it, in its order.
  std::vector<formats::FilePatch> PatchesFor(const std::u16string& serverFile) const;
  // Every item's size from the signed manifest; refused when an item has none.
  Refused TakeSignedSizes(CUpdateList& items, const std::atomic<int>& cancel) const;
  // What the download of an item must bring.
  FetchExpectation Expectation(const CUpdateItem& item) const;

 private:
  std::optional<verify::KeySet> set_;  // empty: updates are not signed
  // When the signature that verified last was made, as its trusted comment says.
  std::optional<std::int64_t> signedAt_;
  // The clock was found earlier than the newest publication: said once a run.
  bool clockNoted_ = false;
  static bool ByServerFile(const formats::FileDigest& a, const formats::FileDigest& b);

  // In the order of their lower-cased server files.
  std::vector<formats::FileDigest> digests_;
  std::vector<formats::FilePatch> patches_;
  std::vector<std::u16string> serials_;
  std::vector<std::u16string> expiries_;
  std::vector<std::u16string> products_;
  // The notice that the record of accepted serials started afresh is given once a run.
  bool serialsStartNoted_ = false;
};

}  // namespace engine
