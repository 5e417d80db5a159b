/*
 * Gets a server folder's manifest and signatures, lets a reader judge the bytes, and decides what
 * is to be kept for the next check. Fetch drives it: AskFor builds an ask around the kept copy,
 * AddTo queues its requests on one transfer set, Take files the outcomes by index, and the loop
 * chooses between new bytes and kept ones. A refusal in a signed run gets a second try with the
 * signature named after the manifest's digest; a refused kept copy is discarded and the server
 * asked again. Fetch leaves its result in read_ and the held copy, so KeepAccepted and
 * LeaveForDownload must follow it.
 */
#include "updater/engine/manifest_check.h"

#include <curl/curl.h>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/item_download.h"
#include "updater/engine/server_file_url.h"
#include "updater/engine/server_wait.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/manifest.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"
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
  // With one of the two dates missing there is nothing to compare, and the validators count as
  // stable: an answer with an ETag alone can still be kept.
  if (validators.lastModified.empty() || date.empty()) return true;
  const time_t modified = curl_getdate(validators.lastModified.c_str(), nullptr);
  const time_t answered = curl_getdate(date.c_str(), nullptr);
  // Strictly earlier is required: a Last-Modified of 12:00:05 answered at 12:00:05 is unstable,
  // answered at 12:00:06 it is stable. A date curl_getdate cannot read gives -1 and counts as
  // unstable.
  return modified != -1 && answered != -1 && modified < answered;
}

// Turns an answer into the record entry that its kept file is later checked against. None means
// there is nothing dependable to ask with next time, and Fetch then leaves that file out of the
// copy.
std::optional<formats::KeptFile> KeepAs(const Answered& answered) {
  if (answered.validators.empty() || !answered.stable) return std::nullopt;
  return formats::KeptFile{static_cast<std::int64_t>(answered.bytes.size()), verify::Sha256Hex(answered.bytes),
                  answered.validators.etag, answered.validators.lastModified};
}

}  // namespace

namespace engine {

// The indices that set.Add returns are what Take matches outcomes by, and an empty one means the
// file was not asked for. The requests point at this object's own sinks, so the ask must stay
// where it is until the set has run.
void ManifestAsk::AddTo(transfer::TransferSet& set, bool withSignature) {
  transfer::TransferRequest manifestRequest;
  manifestRequest.url = manifestUrl;
  manifestRequest.sink = &manifestSink;
  // These validators allow the server to answer 304 without a body; with no kept copy the request
  // is a plain one.
  if (kept) manifestRequest.ifChanged = ValidatorsOf(kept->record.manifest);
  manifestIndex = set.Add(std::move(manifestRequest));
  if (!withSignature) return;
  // A signature kept without validators is asked plainly beside a manifest asked
  // conditionally.
  transfer::TransferRequest signatureRequest;
  signatureRequest.url = signatureUrl;
  signatureRequest.sink = &signatureSink;
  // The signature carries validators of its own, so one of the two files can come back unchanged
  // while the other is new.
  if (kept && kept->record.signature) signatureRequest.ifChanged = ValidatorsOf(*kept->record.signature);
  signatureIndex = set.Add(std::move(signatureRequest));
  // No address means there was no kept manifest, or it announced no release signature. Fetch may
  // still ask for that file alone once it has the new manifest.
  if (releaseSignatureUrl.empty()) return;
  transfer::TransferRequest releaseRequest;
  // Asked without validators, because a kept copy has no place for this signature and its bytes
  // must come anew.
  releaseRequest.url = releaseSignatureUrl;
  releaseRequest.sink = &releaseSignatureSink;
  releaseSignatureIndex = set.Add(std::move(releaseRequest));
}

// Moves the outcome only when the index matches. On false it is untouched, which lets Fetch offer
// the same outcome to the second ask.
bool ManifestAsk::Take(size_t index, platform::Result<transfer::TransferAnswer>& outcome) {
  // An empty optional never equals a number, so a file that was not asked for cannot claim an
  // outcome, not even that of index 0.
  if (index == manifestIndex) {
    manifest = std::move(outcome);
  } else if (index == signatureIndex) {
    signature = std::move(outcome);
  } else if (index == releaseSignatureIndex) {
    releaseSignature = std::move(outcome);
  } else {
    return false;
  }
  return true;
}

bool ManifestAsk::Ended() const {
  // The manifest is required without a look at its index, so an ask that was never queued has not
  // ended. A signature counts only where it has an index.
  return manifest && (!signatureIndex || signature) && (!releaseSignatureIndex || releaseSignature);
}


ManifestCheck::ManifestCheck(const platform::Device& device, const StringTable& strings, const std::atomic<int>& cancel)
    : device_(device), strings_(strings), cancel_(cancel) {}

ManifestCheck::~ManifestCheck() = default;

// Sends nothing itself. The kept copy is loaded before anything is queued, because its validators
// shape the requests that AddTo makes and its manifest tells whether a release signature is worth
// asking for.
std::unique_ptr<ManifestAsk> ManifestCheck::AskFor(const ManifestSource& source, const std::u16string& serverFolder) const {
  auto ask = std::make_unique<ManifestAsk>(serverFolder, ServerFileUrl(source.server, serverFolder, formats::kManifestName),
                                           ServerFileUrl(source.server, serverFolder, formats::kManifestSignatureName),
                                           kMaxManifestBytes, kMaxSignatureBytes);
  ask->kept = kept_.Load(device_, source.appDir, serverFolder, ask->manifestUrl);
  // Asked beside the manifest where the last one had it; else only once a manifest that
  // came says it has one (Fetch).
  if (ask->kept && formats::AnnouncesReleaseSignature(ask->kept->manifest))
    ask->releaseSignatureUrl = ServerFileUrl(source.server, serverFolder, formats::kReleaseSignatureName);
  return ask;
}

// Logs the raw description first, whichever branch follows, then sorts the failure into a kind and
// a message. Cases that break share the ending below the switch; the others need their own
// fill-ins and return at once. The raw text stays on the error as its detail.
platform::Error ManifestCheck::TransferFailure(const ManifestSource& source, const platform::Error& failed,
                                               const std::u16string& what,
                                               std::int64_t cap) const {
  const std::string detail = failed.Describe();
  activity::WriteLog(device_, platform::Widen(detail));
  // The text for failures that no case singles out; the default case leaves it and only changes
  // the kind.
  StringId shown = IDS_ERR_FILE_NOT_FOUND;
  ErrorKind kind = failed.kind();
  switch (failed.kind()) {
    case ErrorKind::TooLarge: {
      // The limit goes into the message in exact bytes: 16 << 20 is 16777216 for a manifest, 64 <<
      // 10 is 65536 for a signature.
      platform::Error refused = Failure(
          ErrorKind::Refused,
          FillMessage(strings_.Load(IDS_ERR_REFUSED_FILE), {what, u"is larger than " + platform::Widen(ExactBytes(cap))}),
          detail);
      if (!failed.url().empty()) refused.AtUrl(failed.url());
      return refused;
    }
    case ErrorKind::RangeRefused:
    case ErrorKind::UnaskedNotModified: {
      // The server did answer, so this is reported as a refused file and not as trouble with the
      // network.
      platform::Error refused = Failure(
          ErrorKind::Refused, FillMessage(strings_.Load(IDS_ERR_REFUSED_FILE), {what, AnswerNotTheFile(failed.kind())}),
          detail);
      if (!failed.url().empty()) refused.AtUrl(failed.url());
      return refused;
    }
    case ErrorKind::ServerBusy: return engine::ServerBusyFailure(device_, source.appDir, source.server, strings_, failed);
    case ErrorKind::NotConnected: shown = IDS_ERR_NO_REQUEST; break;
    // A server that took the question and then failed it is the network's failure, not
    // one of connecting.
    case ErrorKind::Network:
      // When no server was reached the shared ending is used and the kind stays Network; otherwise
      // the case falls through to the message for a transfer that was cut, which names the
      // address.
      if (transfer::ReachedNoServer(failed)) {
        shown = IDS_ERR_NO_SERVER;
        break;
      }
      [[fallthrough]];
    case ErrorKind::Incomplete: {
      platform::Error cut =
          Failure(kind, FillMessage(strings_.Load(IDS_ERR_NETWORK), {platform::Widen(failed.url())}), detail);
      if (!failed.url().empty()) cut.AtUrl(failed.url());
      return cut;
    }
    default: kind = ErrorKind::HttpStatus; break;  // a refused answer, or one without a length
  }
  platform::Error error = Failure(kind, strings_.Load(shown), detail);
  if (!failed.url().empty()) error.AtUrl(failed.url());
  return error;
}

// Each pass gets the answers, puts kept bytes in where the server said unchanged, and lets `read`
// judge; then it returns, or goes round again after discarding a refused copy. read_ holds a
// manifest only if `read` took it: after a refusal or a cancel it is empty, and also after an Ok
// for bytes that are not a manifest.
platform::Status ManifestCheck::Fetch(const ManifestSource& source, const std::u16string& serverFolder,
                                      const std::u16string& product, const ManifestReader& read,
                                      const std::u16string& askBeside) {
  // Cleared before anything can return, so that an early failure leaves nothing of the folder read
  // before for KeepAccepted or LeaveForDownload to pick up.
  kept_.DropHeld();
  read_.clear();
  // clear() keeps the capacity. This asks for it back, so that an old manifest of up to 16 MiB
  // need not stay allocated while the next one arrives.
  read_.shrink_to_fit();
  // Answers asked beside an earlier manifest serve only the folder they were asked of.
  // One that failed is that folder's failure: asked again, a server that never answers
  // would hold the run for a second floor's window, and the retries were made.
  std::unique_ptr<ManifestAsk> prefetched = std::move(askedBeside_);
  // An ask for another folder, or one with an outcome still missing, is dropped, and the loop
  // below asks anew.
  if (prefetched && (prefetched->serverFolder != serverFolder || !prefetched->Ended())) prefetched.reset();
  const std::string base = ServerBaseUrl(platform::Narrow(source.server));
  if (base.empty()) {
    const std::string detail = "no server address in " + platform::Narrow(source.server);
    activity::WriteLog(device_, platform::Widen(detail));
    return Failure(ErrorKind::NotConnected, strings_.Load(IDS_ERR_NO_SERVER), detail);
  }
  manifestUrl_ = ServerFileUrl(source.server, serverFolder, formats::kManifestName);
  const std::u16string what = u"update.info of " + product;
  // The other folder is asked for at most once in a call. A pass served by prefetched answers
  // counts as the first too, so a retry after a discarded copy does not ask beside again.
  bool firstAsk = true;

  while (true) {
    // The move leaves `prefetched` null, so a second pass goes to the server.
    std::unique_ptr<ManifestAsk> ask = std::move(prefetched);
    if (!ask) {
      ask = AskFor(source, serverFolder);
      std::unique_ptr<ManifestAsk> beside;
      // Declared after the asks because its requests point into their sinks: the set is destroyed
      // before `beside`, and `ask` lives on outside this block.
      transfer::TransferSet set(cancel_, source.options);
      ask->AddTo(set, source.withSignature);
      if (!askBeside.empty() && firstAsk) {
        beside = AskFor(source, askBeside);
        beside->AddTo(set, source.withSignature);
      }
      const platform::Status ran = set.Run([&](size_t index, platform::Result<transfer::TransferAnswer> outcome) {
        // Both asks were added to one set and share its numbering; what the first does not take is
        // offered to the other.
        if (!ask->Take(index, outcome) && beside) beside->Take(index, outcome);
      });
      // Looked at before the outcomes, so that a stop is not reported as a server's failure. The
      // flag is read as well, since it may be set when the run itself ended well.
      if (ran.cancelled() || cancel_) return platform::Error(ErrorKind::Cancelled, "cancelled");
      if (!ran.ok()) return TransferFailure(source, ran.error(), what, kMaxManifestBytes);
      askedBeside_ = std::move(beside);
    }
    firstAsk = false;
    std::optional<KeptCopy>& kept = ask->kept;
    transfer::MemorySink& manifestSink = ask->manifestSink;
    transfer::MemorySink& signatureSink = ask->signatureSink;
    const std::optional<size_t>& signatureIndex = ask->signatureIndex;
    std::optional<platform::Result<transfer::TransferAnswer>>& manifestOutcome = ask->manifest;
    std::optional<platform::Result<transfer::TransferAnswer>>& signatureOutcome = ask->signature;
    if (!manifestOutcome->ok()) return TransferFailure(source, manifestOutcome->error(), what, kMaxManifestBytes);

    Answered manifest{manifestSink.Take(), (*manifestOutcome)->validators, (*manifestOutcome)->notModified,
                      ValidatorsStable((*manifestOutcome)->validators, (*manifestOutcome)->date)};
    // The kept copy was read and its digest checked once, on loading; it is read in
    // place from there.
    if (manifest.fromKept) {
      // A 304 brings no body, so the sink gave nothing. It answers a request that carried
      // validators, and those came from `kept`, so `kept` holds a value here.
      manifest.bytes = std::move(kept->manifest);
      // A 304 need not repeat the validators, so the ones that were sent stay in use.
      manifest.validators = ValidatorsOf(kept->record.manifest);
    }
    std::optional<Answered> signature;
    // Held back instead of returned at once, because the paired signature asked for below may
    // still verify the manifest.
    std::optional<platform::Error> noSignature;
    if (signatureIndex) {
      if (!signatureOutcome->ok()) {
        const platform::Error fetched = TransferFailure(
            source, signatureOutcome->error(), std::u16string(formats::kManifestSignatureName), kMaxSignatureBytes);
        platform::Error refused =
            Failure(ErrorKind::Refused,
                    FillMessage(strings_.Load(IDS_ERR_REFUSED_FILE),
                                {what, u"has no signature: " + std::u16string(formats::kManifestSignatureName) +
                                           u" could not be fetched (" + ShownText(fetched) + u")"}));
        // What failed in the fetch stays the detail.
        if (const platform::Error* cause = fetched.cause()) refused.CausedBy(*cause);
        noSignature = std::move(refused);
      } else {
        signature = Answered{signatureSink.Take(), (*signatureOutcome)->validators, (*signatureOutcome)->notModified,
                           ValidatorsStable((*signatureOutcome)->validators, (*signatureOutcome)->date)};
        if (signature->fromKept) {
          signature->bytes = std::move(*kept->signature);
          signature->validators = ValidatorsOf(*kept->record.signature);
        }
      }
    }

    // The release key's signature is optional: a server of today's clients has none.
    std::optional<std::string> releaseSignature;
    // A release signature asked beside the manifest that failed is left out and not asked for
    // again. One that was not asked for is fetched alone when the run is signed and the manifest
    // at hand announces it.
    if (ask->releaseSignatureIndex && ask->releaseSignature && ask->releaseSignature->ok())
      releaseSignature = ask->releaseSignatureSink.Take();
    else if (!ask->releaseSignatureIndex && signatureIndex && formats::AnnouncesReleaseSignature(manifest.bytes))
      releaseSignature = FetchReleaseSignature(source, serverFolder);

    // One kept file is enough to put the copy in doubt: a new manifest beside an old signature may
    // be refused for the mismatch alone.
    const bool anyKept = manifest.fromKept || (signature && signature->fromKept);
    if (anyKept && !noSignature)
      activity::WriteLog(device_, platform::Widen(manifestUrl_ + ": unchanged since the last check, the kept copy is read"));
    const std::string* releaseSigned = releaseSignature ? &*releaseSignature : nullptr;
    // Without a signature the reader is not called; the refusal takes the place of its result, so
    // the second try below handles both cases alike.
    platform::Result<bool> taken = noSignature ? platform::Result<bool>(*noSignature)
                                               : read(manifest.bytes, signature ? &signature->bytes : nullptr, releaseSigned);
    // Whatever the reason for the refusal, one more signature is tried. The first result is
    // replaced only by a success or a cancel, so a second failure leaves the original refusal to
    // be reported.
    if (signatureIndex && !taken.ok() && !taken.cancelled() && !cancel_) {
      std::string paired;
      if (platform::Result<bool> again =
              ReadWithPairedSignature(source, serverFolder, manifest.bytes, read, releaseSigned, paired);
          again.ok() || again.cancelled()) {
        // A cancel is taken over too, so that it is returned below in place of the refusal that
        // led here.
        taken = std::move(again);
        // These bytes came from another name than the next check asks for, so they get no
        // validators. KeepAs then yields none, and the next check asks for the signature plainly.
        signature = Answered{std::move(paired), {}, false, false};
        noSignature.reset();
      }
    }
    // Returned ahead of the discard below: a signature that could not be fetched says nothing
    // against a kept manifest, which stays for the next check.
    if (noSignature) return *noSignature;
    // A kept copy that fails a rule is not trusted with the refusal either: it is
    // discarded, and the server asked plainly for what it holds now.
    if (anyKept && !taken.cancelled() && (!taken.ok() || !*taken)) {
      activity::WriteLog(device_, platform::Widen(manifestUrl_ + ": the kept copy " +
                                                 (taken.ok() ? std::string("is not a manifest") : taken.error().Describe()) +
                                                 "; it is discarded and the manifest asked for again"));
      // The copy must go before the next pass, because AskFor loads it again and would send the
      // same validators.
      kept_.Discard(device_, source.appDir, serverFolder);
      continue;
    }
    // What is refused from here on came new from the server, or the result is a cancel; asking
    // again would not help.
    if (!taken.ok()) return taken.error();
    if (!*taken) return platform::Status::Ok();
    // With both files unchanged the copy on the device already fits and nothing is held. One new
    // file is enough to renew it: an unchanged manifest with a new signature gives true.
    const bool changed = !manifest.fromKept || (signature && !signature->fromKept);
    // Hashed only where it is to be kept: the kept copy of a 304 was hashed on loading.
    const std::optional<formats::KeptFile> manifestKept = changed ? KeepAs(manifest) : std::nullopt;
    if (changed && manifestKept) {
      // The manifest's bytes are left out of this copy; they go to read_ below, and KeepAccepted
      // hands them over from there.
      KeptCopy copy;
      copy.record.url = manifestUrl_;
      copy.record.manifest = *manifestKept;
      if (signature) {
        copy.record.signature = KeepAs(*signature);
        // Moved only after KeepAs has measured and hashed the bytes; the other way round the
        // record would describe an empty string.
        if (copy.record.signature) copy.signature = std::move(signature->bytes);
      }
      kept_.Hold(serverFolder, std::move(copy));
    } else if (changed) {
      // A server that names no version of its manifest is asked plainly every time;
      // an older copy kept from it would only be asked about in vain.
      if (kept) kept_.Discard(device_, source.appDir, serverFolder);
    }
    // Comes last, because the hashing above still needed the bytes in place.
    read_ = std::move(manifest.bytes);
    return platform::Status::Ok();
  }
}

// Runs a set of its own for one file and waits for it. The error goes back raw and unlogged, since
// both callers can go on without the file.
platform::Result<std::string> ManifestCheck::FetchSignatureFile(const ManifestSource& source,
                                                              const std::u16string& serverFolder,
                                                              std::u16string_view name) const {
  transfer::MemorySink sink(kMaxSignatureBytes);
  transfer::TransferRequest request;
  request.url = ServerFileUrl(source.server, serverFolder, name);
  request.sink = &sink;
  std::optional<platform::Result<transfer::TransferAnswer>> answer;
  transfer::TransferSet set(cancel_, source.options);
  set.Add(std::move(request));
  const platform::Status ran =
      set.Run([&](size_t, platform::Result<transfer::TransferAnswer> outcome) { answer = std::move(outcome); });
  if (ran.cancelled() || cancel_) return platform::Error(ErrorKind::Cancelled, "cancelled");
  if (!ran.ok()) return ran.error();
  // A run that ended well without delivering an outcome becomes a Network failure, so the empty
  // optional is not read.
  if (!answer || !answer->ok()) return answer ? answer->error() : platform::Error(ErrorKind::Network, "no answer");
  return sink.Take();
}

// A failure of the fetch becomes none, so this optional file cannot fail the check by itself;
// `read` gets a null pointer and decides what that means.
std::optional<std::string> ManifestCheck::FetchReleaseSignature(const ManifestSource& source,
                                                               const std::u16string& serverFolder) const {
  platform::Result<std::string> fetched = FetchSignatureFile(source, serverFolder, formats::kReleaseSignatureName);
  if (!fetched.ok()) return std::nullopt;
  return std::move(fetched).value();
}

// The name comes from the manifest's own bytes, so the file asked for belongs to them whatever now
// stands under the usual signature name. `signature` is filled before `read` judges it, so its
// content counts only with a result that is ok.
platform::Result<bool> ManifestCheck::ReadWithPairedSignature(const ManifestSource& source,
                                                              const std::u16string& serverFolder,
                                                              const std::string& manifest, const ManifestReader& read,
                                                              const std::string* releaseSignature,
                                                              std::string& signature) const {
  const std::u16string name =
      formats::ImmutableName(verify::Sha256Hex(manifest)) + u"." + std::u16string(u"minisig");
  platform::Result<std::string> fetched = FetchSignatureFile(source, serverFolder, name);
  // `read` is not called a second time without a new signature; Fetch keeps its first refusal.
  if (!fetched.ok()) return fetched.error();
  signature = std::move(fetched).value();
  const platform::Result<bool> taken = read(manifest, &signature, releaseSignature);
  activity::WriteLog(device_, platform::Widen(manifestUrl_ + ": its signature came from another moment of the "
                                             "publication; the one kept under the manifest's digest " +
                                             (taken.ok() ? "verifies it" : "does not verify it either")));
  return taken;
}

// A failed write is only logged: the manifest is already accepted, and without a copy the next
// check simply asks plainly. Must run before the next Fetch, which drops the held copy and clears
// read_.
void ManifestCheck::KeepAccepted(const std::u16string& appDir) {
  if (platform::Status kept = kept_.KeepHeld(device_, appDir, read_); !kept.ok())
    activity::WriteLog(device_, u"the accepted manifest could not be kept for the next check: " +
                                   platform::Widen(kept.error().Describe()));
}

// Writes read_ as it stands, so it belongs after a Fetch whose manifest was taken; after another
// outcome read_ is empty and so would the file be.
platform::Status ManifestCheck::LeaveForDownload() const {
  // Read from memory, never from there: a check that finds nothing new writes nothing.
  if (platform::Status written = device_.WriteFile(kManifestPath, read_); !written.ok()) {
    activity::WriteLog(device_, platform::Widen(written.error().Describe()));
    return Failure(ErrorKind::Io, FillMessage(strings_.Load(IDS_ERR_LOCAL_WRITE), {std::u16string(formats::kManifestName)}),
                   written.error().Describe());
  }
  return platform::Status::Ok();
}

}  // namespace engine
