#include "platform/error.h"

namespace platform {

ErrorCategory CategoryOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None:
      return ErrorCategory::None;
    case ErrorKind::NotFound:
    case ErrorKind::Exists:
    case ErrorKind::IsFolder:
    case ErrorKind::Io:
    case ErrorKind::ReadFailed:
    case ErrorKind::OutsideDevice:
    case ErrorKind::Invalid:
    case ErrorKind::Busy:
      return ErrorCategory::Device;
    case ErrorKind::Malformed:
    case ErrorKind::Unsupported:
    case ErrorKind::BadChecksum:
    case ErrorKind::KeyIdMismatch:
    case ErrorKind::BadSignature:
    case ErrorKind::BadGlobalSignature:
    case ErrorKind::Crypto:
    case ErrorKind::Refused:
      return ErrorCategory::Verify;
    case ErrorKind::PatchTooLarge:
    case ErrorKind::DamagedPatch:
    case ErrorKind::WrongReference:
    case ErrorKind::RebuiltChecksum:
    case ErrorKind::OutputTooLarge:
    case ErrorKind::SinkFailed:
    case ErrorKind::OutOfMemory:
      return ErrorCategory::Delta;
    case ErrorKind::Cancelled:
    case ErrorKind::NotConnected:
    case ErrorKind::Network:
    case ErrorKind::HttpStatus:
    case ErrorKind::NoLength:
    case ErrorKind::Incomplete:
    case ErrorKind::TooLarge:
    case ErrorKind::RangeRefused:
    case ErrorKind::UnaskedNotModified:
    case ErrorKind::ServerBusy:
      return ErrorCategory::Transfer;
    case ErrorKind::Usage:
      return ErrorCategory::Tool;
  }
  return ErrorCategory::None;
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None: return "None";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Exists: return "Exists";
    case ErrorKind::IsFolder: return "IsFolder";
    case ErrorKind::Io: return "Io";
    case ErrorKind::ReadFailed: return "ReadFailed";
    case ErrorKind::OutsideDevice: return "OutsideDevice";
    case ErrorKind::Invalid: return "Invalid";
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::Malformed: return "Malformed";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::BadChecksum: return "BadChecksum";
    case ErrorKind::KeyIdMismatch: return "KeyIdMismatch";
    case ErrorKind::BadSignature: return "BadSignature";
    case ErrorKind::BadGlobalSignature: return "BadGlobalSignature";
    case ErrorKind::Crypto: return "Crypto";
    case ErrorKind::PatchTooLarge: return "PatchTooLarge";
    case ErrorKind::DamagedPatch: return "DamagedPatch";
    case ErrorKind::WrongReference: return "WrongReference";
    case ErrorKind::RebuiltChecksum: return "RebuiltChecksum";
    case ErrorKind::OutputTooLarge: return "OutputTooLarge";
    case ErrorKind::SinkFailed: return "SinkFailed";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Refused: return "Refused";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::Network: return "Network";
    case ErrorKind::HttpStatus: return "HttpStatus";
    case ErrorKind::NoLength: return "NoLength";
    case ErrorKind::Incomplete: return "Incomplete";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::RangeRefused: return "RangeRefused";
    case ErrorKind::UnaskedNotModified: return "UnaskedNotModified";
    case ErrorKind::ServerBusy: return "ServerBusy";
    case ErrorKind::Usage: return "Usage";
  }
  return "?";
}

Error& Error::InFile(std::string path) & {
  file_ = std::move(path);
  return *this;
}

Error& Error::AtUrl(std::string url) & {
  url_ = std::move(url);
  return *this;
}

Error& Error::CausedBy(Error cause) & {
  // A cause added to an error that already has one goes below it: the chain reads from
  // the outermost failure down to the first.
  if (cause_ == nullptr) {
    cause_ = std::make_shared<const Error>(std::move(cause));
  } else {
    // The held cause is const and copies of this error may share it, so it is copied, extended and
    // put back as a new object; those copies keep the chain they had.
    Error lower = *cause_;
    // Recurses until it meets an error without a cause: adding C to A, which B caused, calls
    // CausedBy(C) on the copy of B and gives A, B, C.
    lower.CausedBy(std::move(cause));
    cause_ = std::make_shared<const Error>(std::move(lower));
  }
  return *this;
}

Error&& Error::InFile(std::string path) && { return std::move(InFile(std::move(path))); }
Error&& Error::AtUrl(std::string url) && { return std::move(AtUrl(std::move(url))); }
Error&& Error::CausedBy(Error cause) && { return std::move(CausedBy(std::move(cause))); }

std::string Error::Describe() const {
  std::string text = message_;
  // Most messages already name their file or URL; saying it twice helps nobody.
  auto add = [&text](const std::string& context) {
    // The search covers what has been added so far, so a URL already contained in the file text is
    // left out too. The message "no answer" with file "a.bin" becomes "no answer (a.bin)".
    if (context.empty() || text.find(context) != std::string::npos) return;
    text += text.empty() ? context : " (" + context + ")";
  };
  add(file_);
  add(url_);
  if (cause_ != nullptr) {
    // The cause words its own causes first, and its whole text must already occur here to be
    // dropped: "update failed" above "disk full" gives "update failed: disk full".
    std::string below = cause_->Describe();
    if (!below.empty() && text.find(below) == std::string::npos) text += text.empty() ? below : ": " + below;
  }
  return text;
}

const Error& NoError() {
  // Built once, on the first call, even when threads race for it; a static, so the references that
  // results hand out do not dangle when the call returns.
  static const Error kNone(ErrorKind::None, "");
  return kNone;
}

// Goes through error() because `error_` holds nothing when the status is fine.
const std::string& Result<void>::message() const { return error().message(); }

}  // namespace platform
