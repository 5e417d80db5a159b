// The check's manifest: asked of the server together with its signature, kept in
// memory, verified and read from the same bytes. The last manifest accepted from a
// server folder is kept with its validators, and the next check asks whether it
// changed; an unchanged one comes from the kept copy and passes every rule again.
#include <curl/curl.h>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/item_download.h"
#include "updater/engine/server_wait.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/resources/byte_size.h"
#include "updater/transfer/server_url.h"
#include "updater/transfer/transfer_set.h"
#include "updater/verify/digest.h"

namespace {

using platform::ErrorKind;

// What one answer brought: the bytes, and whether they are the kept copy's.
struct Answered {
  std::string bytes;
  transfer::Validators validators;
  bool fromKept = false;
  bool stable = true;  // the validators name this version alone
};

transfer::Validators ValidatorsOf(const formats::KeptFile& kept) { return {kept.etag, kept.lastModified}; }

// A file changed within the second its answer was made may change again within that
// second and keep its Last-Modified, and an ETag made of it (nginx's is): the next
// answer could not tell the versions apart. Such validators are not worth keeping.
bool ValidatorsStable(const transfer::Validators& validators, const std::string& date) {
  if (validators.lastModified.empty() || date.empty()) return true;
  const time_t modified = curl_getdate(validators.lastModified.c_str(), nullptr);
  const time_t answered = curl_getdate(date.c_str(), nullptr);
  return modified != -1 && answered != -1 && modified < answered;
}

std::optional<formats::KeptFile> KeepAs(const Answered& answered) {
  if (answered.validators.empty() || !answered.stable) return std::nullopt;
  return formats::KeptFile{static_cast<std::int64_t>(answered.bytes.size()), verify::Sha256Hex(answered.bytes),
                  answered.validators.etag, answered.validators.lastModified};
}

}  // namespace

namespace engine {

void ManifestAsk::AddTo(transfer::TransferSet& set, bool withSignature) {
  transfer::TransferRequest manifestRequest;
  manifestRequest.url = manifestUrl;
  manifestRequest.sink = &manifestSink;
  if (kept) manifestRequest.ifChanged = ValidatorsOf(kept->record.manifest);
  manifestIndex = set.Add(std::move(manifestRequest));
  if (!withSignature) return;
  // A signature kept without validators is asked plainly beside a manifest asked
  // conditionally.
  transfer::TransferRequest signatureRequest;
  signatureRequest.url = signatureUrl;
  signatureRequest.sink = &signatureSink;
  if (kept && kept->record.signature) signatureRequest.ifChanged = ValidatorsOf(*kept->record.signature);
  signatureIndex = set.Add(std::move(signatureRequest));
}

bool ManifestAsk::Take(size_t index, platform::Result<transfer::TransferAnswer>& outcome) {
  if (index == manifestIndex) {
    manifest = std::move(outcome);
  } else if (index == signatureIndex) {
    signature = std::move(outcome);
  } else {
    return false;
  }
  return true;
}

bool ManifestAsk::Ended() const { return manifest && (!signatureIndex || signature); }

}  // namespace engine

std::unique_ptr<engine::ManifestAsk> CUpdaterDoc::AskForManifest(const std::u16string& serverFolder) const {
  auto ask = std::make_unique<engine::ManifestAsk>(serverFolder, ServerFileUrl(serverFolder, formats::kManifestName),
                                                   ServerFileUrl(serverFolder, formats::kManifestSignatureName),
                                                   engine::kMaxManifestBytes, engine::kMaxSignatureBytes);
  ask->kept = m_keptManifests.Load(m_device, m_strAppDir, serverFolder, ask->manifestUrl);
  return ask;
}

transfer::TransferOptions CUpdaterDoc::CheckTransferOptions() const {
  // The run's cap and floor hold from its first request: a server that never answers
  // the check would otherwise hold an unattended run, and the device's lock, for ever.
  transfer::TransferOptions options = RunTransferOptions();
  // A person waits for the check: a passing fault is asked again, but briefly.
  options.retry.maxRetries = 2;
  options.onRetry = [this](const transfer::RetryNote& note) {
    NoteTransfer("retry " + std::to_string(note.retry) + " of " + note.url + " in " + std::to_string(note.delay.count()) +
                 " ms: " + note.cause);
  };
  return options;
}

void CUpdaterDoc::NoteTransfer(const std::string& line) const {
  const std::u16string text = platform::Widen(line);
  formats::WriteLog(m_device, text);
  m_ui.ShowTransferNote(text);
}

platform::Error CUpdaterDoc::CheckTransferFailure(const platform::Error& failed, const std::u16string& what,
                                                  std::int64_t cap) const {
  const std::string detail = failed.Describe();
  formats::WriteLog(m_device, platform::Widen(detail));
  StringId shown = IDS_ERR_FILE_NOT_FOUND;
  ErrorKind kind = failed.kind();
  switch (failed.kind()) {
    case ErrorKind::TooLarge: {
      platform::Error refused = engine::Failure(
          ErrorKind::Refused,
          FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {what, u"is larger than " + platform::Widen(ExactBytes(cap))}),
          detail);
      if (!failed.url().empty()) refused.AtUrl(failed.url());
      return refused;
    }
    case ErrorKind::RangeRefused:
    case ErrorKind::UnaskedNotModified: {
      platform::Error refused = engine::Failure(
          ErrorKind::Refused,
          FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {what, engine::AnswerNotTheFile(failed.kind())}), detail);
      if (!failed.url().empty()) refused.AtUrl(failed.url());
      return refused;
    }
    case ErrorKind::ServerBusy: return engine::ServerBusyFailure(*this, failed);
    case ErrorKind::NotConnected: shown = IDS_ERR_NO_REQUEST; break;
    // A server that took the question and then failed it is the network's failure, not
    // one of connecting.
    case ErrorKind::Network:
      if (transfer::ReachedNoServer(failed)) {
        shown = IDS_ERR_NO_SERVER;
        break;
      }
      [[fallthrough]];
    case ErrorKind::Incomplete: {
      platform::Error cut = engine::Failure(
          kind, FillMessage(m_strings.Load(IDS_ERR_NETWORK), {platform::Widen(failed.url())}), detail);
      if (!failed.url().empty()) cut.AtUrl(failed.url());
      return cut;
    }
    default: kind = ErrorKind::HttpStatus; break;  // a refused answer, or one without a length
  }
  platform::Error error = engine::Failure(kind, m_strings.Load(shown), detail);
  if (!failed.url().empty()) error.AtUrl(failed.url());
  return error;
}

platform::Status CUpdaterDoc::FetchManifest(const std::u16string& serverFolder, const std::u16string& product,
                                           const std::u16string& askBeside) {
  m_keptManifests.DropHeld();
  // Answers asked beside an earlier manifest serve only the folder they were asked of.
  // One that failed is that folder's failure: asked again, a server that never answers
  // would hold the run for a second floor's window, and the retries were made.
  std::unique_ptr<engine::ManifestAsk> prefetched = std::move(m_manifestAskedBeside);
  if (prefetched && (prefetched->serverFolder != serverFolder || !prefetched->Ended())) prefetched.reset();
  const std::string base = ServerBaseUrl(platform::Narrow(m_strServer));
  if (base.empty()) {
    const std::string detail = "no server address in " + platform::Narrow(m_strServer);
    formats::WriteLog(m_device, platform::Widen(detail));
    return engine::Failure(ErrorKind::NotConnected, m_strings.Load(IDS_ERR_NO_SERVER), detail);
  }
  m_manifestUrl = ServerFileUrl(serverFolder, formats::kManifestName);
  const std::u16string what = u"update.info of " + product;
  bool firstAsk = true;

  while (true) {
    std::unique_ptr<engine::ManifestAsk> ask = std::move(prefetched);
    if (!ask) {
      ask = AskForManifest(serverFolder);
      std::unique_ptr<engine::ManifestAsk> beside;
      transfer::TransferSet set(m_bCancel, CheckTransferOptions());
      ask->AddTo(set, m_trust.Signed());
      if (!askBeside.empty() && firstAsk) {
        beside = AskForManifest(askBeside);
        beside->AddTo(set, m_trust.Signed());
      }
      const platform::Status ran = set.Run([&](size_t index, platform::Result<transfer::TransferAnswer> outcome) {
        if (!ask->Take(index, outcome) && beside) beside->Take(index, outcome);
      });
      if (ran.cancelled() || m_bCancel) return platform::Error(ErrorKind::Cancelled, "cancelled");
      if (!ran.ok()) return CheckTransferFailure(ran.error(), what, engine::kMaxManifestBytes);
      m_manifestAskedBeside = std::move(beside);
    }
    firstAsk = false;
    std::optional<engine::KeptCopy>& kept = ask->kept;
    transfer::MemorySink& manifestSink = ask->manifestSink;
    transfer::MemorySink& signatureSink = ask->signatureSink;
    const std::optional<size_t>& signatureIndex = ask->signatureIndex;
    std::optional<platform::Result<transfer::TransferAnswer>>& manifestOutcome = ask->manifest;
    std::optional<platform::Result<transfer::TransferAnswer>>& signatureOutcome = ask->signature;
    if (!manifestOutcome->ok()) return CheckTransferFailure(manifestOutcome->error(), what, engine::kMaxManifestBytes);

    Answered manifest{manifestSink.Take(), (*manifestOutcome)->validators, (*manifestOutcome)->notModified,
                      ValidatorsStable((*manifestOutcome)->validators, (*manifestOutcome)->date)};
    if (manifest.fromKept) {
      manifest.bytes = kept->manifest;
      manifest.validators = ValidatorsOf(kept->record.manifest);
    }
    std::optional<Answered> signature;
    if (signatureIndex) {
      if (!signatureOutcome->ok()) {
        const platform::Error fetched =
            CheckTransferFailure(signatureOutcome->error(), std::u16string(formats::kManifestSignatureName), engine::kMaxSignatureBytes);
        platform::Error refused = Refuse(what, u"has no signature: " + std::u16string(formats::kManifestSignatureName) +
                                                   u" could not be fetched (" + engine::ShownText(fetched) + u")");
        // What failed in the fetch stays the detail.
        if (const platform::Error* cause = fetched.cause()) refused.CausedBy(*cause);
        return refused;
      }
      signature = Answered{signatureSink.Take(), (*signatureOutcome)->validators, (*signatureOutcome)->notModified,
                           ValidatorsStable((*signatureOutcome)->validators, (*signatureOutcome)->date)};
      if (signature->fromKept) {
        signature->bytes = *kept->signature;
        signature->validators = ValidatorsOf(*kept->record.signature);
      }
    }

    const bool anyKept = manifest.fromKept || (signature && signature->fromKept);
    if (anyKept) formats::WriteLog(m_device, platform::Widen(m_manifestUrl + ": unchanged since the last check, the kept copy is read"));
    platform::Status taken = TakeManifest(manifest.bytes, signature ? &signature->bytes : nullptr, serverFolder, product);
    // A kept copy that fails a rule is not trusted with the refusal either: it is
    // discarded, and the server asked plainly for what it holds now.
    if (anyKept && !taken.cancelled() && (!taken.ok() || m_bManifestError)) {
      formats::WriteLog(m_device, platform::Widen(m_manifestUrl + ": the kept copy " +
                                         (taken.ok() ? std::string("is not a manifest") : taken.error().Describe()) +
                                         "; it is discarded and the manifest asked for again"));
      m_keptManifests.Discard(m_device, m_strAppDir, serverFolder);
      continue;
    }
    if (!taken.ok() || m_bManifestError) return taken;
    // What the check read stays in "\windows\temp" for the rest of the run, as the
    // download phase expects; it was read from memory, never from there.
    if (platform::Status written = m_device.WriteFile(engine::kManifestPath, manifest.bytes); !written.ok()) {
      formats::WriteLog(m_device, platform::Widen(written.error().Describe()));
      return engine::Failure(ErrorKind::Io, FillMessage(m_strings.Load(IDS_ERR_LOCAL_WRITE), {std::u16string(formats::kManifestName)}),
                             written.error().Describe());
    }
    const bool changed = !manifest.fromKept || (signature && !signature->fromKept);
    const std::optional<formats::KeptFile> manifestKept = KeepAs(manifest);
    if (changed && manifestKept) {
      engine::KeptCopy copy;
      copy.record.url = m_manifestUrl;
      copy.record.manifest = *manifestKept;
      if (signature) {
        copy.record.signature = KeepAs(*signature);
        if (copy.record.signature) copy.signature = std::move(signature->bytes);
      }
      copy.manifest = std::move(manifest.bytes);
      m_keptManifests.Hold(serverFolder, std::move(copy));
    } else if (changed) {
      // A server that names no version of its manifest is asked plainly every time;
      // an older copy kept from it would only be asked about in vain.
      if (kept) m_keptManifests.Discard(m_device, m_strAppDir, serverFolder);
    }
    return platform::Status::Ok();
  }
}

platform::Status CUpdaterDoc::TakeManifest(std::string_view manifest, const std::string* signature,
                                          const std::u16string& serverFolder, const std::u16string& product) {
  if (platform::Status verified = VerifyManifestSignature(manifest, signature, product); !verified.ok()) return verified;
  ReadManifest(manifest);
  if (m_bManifestError) return platform::Status::Ok();
  return AcceptManifest(serverFolder, product);
}

void CUpdaterDoc::KeepAcceptedManifest() {
  if (platform::Status kept = m_keptManifests.KeepHeld(m_device, m_strAppDir); !kept.ok())
    formats::WriteLog(m_device, u"the accepted manifest could not be kept for the next check: " + platform::Widen(kept.error().Describe()));
}
