// One server folder's manifest and signature as a check asks for them, and the answers.
// The check of the client's own product asks for the product's beside it, so that a
// run whose client is current pays one round trip for both manifests, not two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "updater/engine/kept_manifests.h"
#include "updater/transfer/sink.h"
#include "updater/transfer/transfer_set.h"

namespace engine {

struct ManifestAsk {
  ManifestAsk(std::u16string folder, std::string manifest, std::string signature, std::int64_t manifestCap,
              std::int64_t signatureCap)
      : serverFolder(std::move(folder)),
        manifestUrl(std::move(manifest)),
        signatureUrl(std::move(signature)),
        manifestSink(manifestCap),
        signatureSink(signatureCap) {}

  // Queues the manifest (and the signature, for a signed run) on `set`, each asked on
  // the validators of its own kept copy.
  void AddTo(transfer::TransferSet& set, bool withSignature);
  // Takes a request's outcome when the request is one of this ask's.
  bool Take(size_t index, platform::Result<transfer::TransferAnswer>& outcome);
  // Every file asked for has its outcome: it came, was found unchanged, or failed after
  // the tries its set allowed.
  bool Ended() const;

  std::u16string serverFolder;
  std::string manifestUrl;
  std::string signatureUrl;
  std::optional<KeptCopy> kept;
  transfer::MemorySink manifestSink;
  transfer::MemorySink signatureSink;
  std::optional<size_t> manifestIndex;
  std::optional<size_t> signatureIndex;
  std::optional<platform::Result<transfer::TransferAnswer>> manifest;
  std::optional<platform::Result<transfer::TransferAnswer>> signature;
  // A signed run asks for the release key's signature beside the one of update.info.minisig;
  // a server that has none answers 404, and that is no failure.
  std::string releaseSignatureUrl;
  transfer::MemorySink releaseSignatureSink{64 << 10};
  std::optional<size_t> releaseSignatureIndex;
  std::optional<platform::Result<transfer::TransferAnswer>> releaseSignature;
};

}  // namespace engine
