// The check's manifests: asked of the server together with their signatures, kept in
// memory, and handed to the document to verify and read from the same bytes. The last
// manifest accepted from a server folder is kept with its validators, and the next check
// asks whether it changed; an unchanged one comes from the kept copy and passes every
// rule again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/engine/kept_manifests.h"
#include "updater/engine/manifest_ask.h"
#include "updater/resources/string_table.h"
#include "updater/transfer/transfer_set.h"

namespace engine {

// Where the check leaves the manifest it read when a download follows, for the rest of
// the run.
inline constexpr std::u16string_view kManifestPath = u"\\windows\\temp\\update.info";
inline constexpr std::int64_t kMaxManifestBytes = 16 << 20;
inline constexpr std::int64_t kMaxSignatureBytes = 64 << 10;

// Where a check's manifests come from, and how it asks.
struct ManifestSource {
  std::u16string server;  // the server setting
  std::u16string appDir;  // the client's own folder, where accepted manifests are kept
  transfer::TransferOptions options;
  bool withSignature = false;  // a signed run: each manifest's signature is asked beside it
};

// What the document makes of a manifest's bytes and its signatures (null when none came:
// update.info.minisig's, and the release key's beside it): refused, or read; false where
// the bytes are not a manifest.
using ManifestReader = std::function<platform::Result<bool>(std::string_view manifest, const std::string* signature,
                                                            const std::string* releaseSignature)>;

class ManifestCheck {
 public:
  // `cancel` is the owner's flag; everything given outlives the check.
  ManifestCheck(const platform::Device& device, const StringTable& strings, const std::atomic<int>& cancel);
  ManifestCheck(const ManifestCheck&) = delete;
  ManifestCheck& operator=(const ManifestCheck&) = delete;
  ~ManifestCheck();

  // A check begins: nothing asked by an earlier one serves it.
  void Begin() { askedBeside_.reset(); }
  // The manifest of `serverFolder` (`product` names it in messages), fetched within
  // bounds and handed to `read`; a cancel is cancelled(). `askBeside`: a server folder
  // whose manifest is asked for in the same round trip, for the Fetch of that folder that
  // follows.
  platform::Status Fetch(const ManifestSource& source, const std::u16string& serverFolder, const std::u16string& product,
                         const ManifestReader& read, const std::u16string& askBeside = {});
  // The manifest the check accepted whole is kept for the next check to ask about.
  void KeepAccepted(const std::u16string& appDir);
  // The manifest read last stays in "\windows\temp" for the download that follows.
  platform::Status LeaveForDownload() const;
  // The manifest asked for last, as a failure about it names it.
  const std::string& ManifestUrl() const { return manifestUrl_; }

 private:
  std::unique_ptr<ManifestAsk> AskFor(const ManifestSource& source, const std::u16string& serverFolder) const;
  // The manifest read again with the signature its publisher wrote under the manifest's
  // digest, asked for once where the signature that came did not verify it (the two of
  // different moments of a publication: a kept copy and a new one, an upload between
  // them); `signature` takes those bytes. A failure where none could be fetched.
  // The release key's signature of a manifest that says it has one and whose last check
  // did not (so it was not asked beside it); none where it cannot be had.
  std::optional<std::string> FetchReleaseSignature(const ManifestSource& source, const std::u16string& serverFolder) const;
  // One signature file of the server folder, alone.
  platform::Result<std::string> FetchSignatureFile(const ManifestSource& source, const std::u16string& serverFolder,
                                                   std::u16string_view name) const;
  platform::Result<bool> ReadWithPairedSignature(const ManifestSource& source, const std::u16string& serverFolder,
                                                 const std::string& manifest, const ManifestReader& read,
                                                 const std::string* releaseSignature, std::string& signature) const;
  // A failed transfer of the check as the person is told; `what` and `cap` name a body
  // too large.
  platform::Error TransferFailure(const ManifestSource& source, const platform::Error& failed, const std::u16string& what,
                                  std::int64_t cap) const;

  const platform::Device& device_;
  const StringTable& strings_;
  const std::atomic<int>& cancel_;
  KeptManifests kept_;
  std::string manifestUrl_;
  // The bytes of the manifest read last, held once.
  std::string read_;
  // The product's manifest, asked beside the client's own in the same round trip.
  std::unique_ptr<ManifestAsk> askedBeside_;
};

}  // namespace engine
