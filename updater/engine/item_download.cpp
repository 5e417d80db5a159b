#include "updater/engine/item_download.h"


#include "platform/text.h"
#include "updater/engine/partial_store.h"

namespace engine {

namespace {

using platform::ErrorKind;

}  // namespace

std::u16string_view AnswerNotTheFile(ErrorKind kind) {
  if (kind == ErrorKind::UnaskedNotModified)
    return u"was answered \"not modified\" to a request that named no version, and again when asked once more";
  return u"was answered with a part that does not continue it, and again when asked once more for the whole file";
}

ItemDownload::ItemDownload(const platform::Device& device, PartialStore* store, std::string url,
                           std::u16string finalPath, FetchExpectation expect)
    : device_(device), store_(store), url_(std::move(url)), finalPath_(std::move(finalPath)), expect_(std::move(expect)) {}

ItemDownload::~ItemDownload() = default;

ItemOutcome ItemDownload::Fail(ErrorKind kind, std::string detail, std::u16string reason) const {
  ItemOutcome outcome;
  outcome.kind = kind;
  outcome.detail = std::move(detail);
  outcome.reason = std::move(reason);
  outcome.url = url_;
  return outcome;
}

std::optional<transfer::TransferRequest> ItemDownload::Prepare(ItemOutcome& refused) {
  if (expect_.unlisted) {
    refused = Fail(ErrorKind::Refused, "", u"has no digest in the signed manifest");
    return std::nullopt;
  }
  transfer::TransferRequest request;
  request.url = url_;
  request.expectedSize = expect_.exactSize;
  if (store_) {
    // A partial file from an earlier run for this very file is continued; anything else
    // there was discarded by the store.
    if (const std::optional<PartialStore::Slot> slot = store_->Open(url_, expect_)) {
      platform::Result<transfer::DeviceFileSink> resuming = transfer::DeviceFileSink::Resuming(device_, slot->path);
      if (resuming.ok()) {
        partialPath_ = slot->path;
        inStore_ = true;
        file_.emplace(std::move(*resuming));
        request.resumeValidator = slot->validator;
      } else {
        store_->NotKept(resuming.error().Describe() + "; the file is downloaded into \\windows\\temp directly");
        store_->Forget(url_);
      }
    }
  }
  if (!file_) {
    // The body is written under a temporary name and takes its own name only when it is
    // whole, so a transfer that fails never truncates a file of that name (a staged file
    // that waits for the boot) and never leaves half a file under it.
    partialPath_ = device_.TemporaryPathBeside(finalPath_);
    file_.emplace(transfer::DeviceFileSink::Fresh(device_, partialPath_));
  }
  startedBy_ = request.resumeValidator;
  request.startedBy = &startedBy_;
  announced_.reset();
  request.announcedLength = &announced_;
  if (expect_.sha256) {
    tee_ = std::make_unique<transfer::Sha256Tee>(*file_);
    request.sink = tee_.get();
  } else {
    request.sink = &*file_;
  }
  return request;
}

void ItemDownload::Drop() {
  file_.reset();
  tee_.reset();
  if (inStore_) {
    store_->Forget(url_);
  } else if (!partialPath_.empty()) {
    (void)device_.DeleteFile(partialPath_);
  }
}

ItemOutcome ItemDownload::Conclude(const platform::Result<transfer::TransferAnswer>& outcome) {
  const std::int64_t held = file_ ? file_->HeldBytes() : 0;
  if (!outcome.ok()) {
    const platform::Error& error = outcome.error();
    const ErrorKind kind = error.kind();
    // What arrived stays for a later run where one can continue it; a refused answer
    // leaves nothing worth continuing.
    bool keep = inStore_ && held > 0 && !startedBy_.empty() &&
                (kind == ErrorKind::Cancelled || kind == ErrorKind::Network || kind == ErrorKind::Incomplete);
    if (keep) {
      tee_.reset();
      // A continued file gathers what arrives before appending it: the record counts
      // those bytes, so they go to the file first, or nothing is kept.
      keep = file_->Finish().ok();
    }
    if (keep) {
      file_.reset();
      store_->Keep(url_, expect_, startedBy_, held);
    } else {
      Drop();
    }
    if (kind == ErrorKind::Cancelled) return Fail(ErrorKind::Cancelled, "cancelled");
    const std::string detail = error.Describe();
    if (const std::optional<std::int64_t> announced = announced_) {
      if (expect_.sha256)
        return Fail(ErrorKind::Refused, detail,
                    u"is not of its " + std::u16string(expect_.DigestWord()) + u" size (" +
                        platform::Widen(std::to_string(*expect_.exactSize)) + u" bytes; the server announced " +
                        platform::Widen(std::to_string(*announced)) + u")");
      return Fail(ErrorKind::HttpStatus, detail + ", where " + std::to_string(*expect_.exactSize) + " were expected");
    }
    switch (kind) {
      case ErrorKind::Network:
      case ErrorKind::Incomplete: return Fail(ErrorKind::Network, detail);
      // Asked for again plainly, the server told the same lie: the file never came.
      case ErrorKind::RangeRefused:
      case ErrorKind::UnaskedNotModified: return Fail(ErrorKind::Refused, detail, std::u16string(AnswerNotTheFile(kind)));
      case ErrorKind::NotConnected:
      case ErrorKind::HttpStatus:
      case ErrorKind::NoLength:
      case ErrorKind::TooLarge: return Fail(ErrorKind::HttpStatus, detail);
      // The server asked to be left alone longer than the run waits: not the device's fault.
      case ErrorKind::ServerBusy: return Fail(ErrorKind::ServerBusy, detail);
      default:
        writeFailedInStore_ = inStore_;
        return Fail(ErrorKind::Io, detail);
    }
  }
  const transfer::TransferAnswer& answer = *outcome;
  if (expect_.exactSize && answer.size != *expect_.exactSize) {
    Drop();
    return Fail(ErrorKind::HttpStatus, url_ + ": " + std::to_string(answer.size) + " bytes, where " +
                                       std::to_string(*expect_.exactSize) + " were expected");
  }
  if (expect_.sha256 && (!tee_ || tee_->digest() != *expect_.sha256)) {
    Drop();
    return Fail(ErrorKind::Refused, url_ + ": the SHA-256 of the file differs from the manifest's",
                u"does not match its " + std::u16string(expect_.DigestWord()) + u" digest");
  }
  tee_.reset();
  file_.reset();
  if (const platform::Status renamed = device_.RenameReplacing(partialPath_, finalPath_); !renamed.ok()) {
    // The store may lie on another file system than "\windows\temp", or in a folder
    // that lets nothing be moved out of it: the file is copied instead.
    if (inStore_ && device_.CopyFileReplacing(partialPath_, finalPath_).ok()) {
      store_->NotKept(renamed.error().Describe() + "; the file was copied into \\windows\\temp instead");
      store_->Forget(url_);
      return {};
    }
    Drop();
    return Fail(ErrorKind::Io, renamed.error().Describe());
  }
  if (inStore_) store_->Forget(url_);
  return {};
}

}  // namespace engine
