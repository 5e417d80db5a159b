// Every expected failure in the libraries travels as a value: an Error says what kind of
// thing went wrong and why, and gathers the file, the URL and the lower failure that led
// to it as it is handed up. A Result<T> holds either a T or the Error; Status is the
// Result of an operation that yields nothing. No exception carries a failure across a
// library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// Where a kind of failure comes from. A caller that only needs to know "was it the
// device, the signature or the server" asks for the category, not for each kind.
enum class ErrorCategory { None, Device, Verify, Transfer, Tool, Delta };

// The kinds, grouped by category: adding one means adding it to its group and to
// CategoryOf and KindName in error.cpp (the tests walk every kind).
enum class ErrorKind {
  None,
  // Device: NotFound and Io describe a file that could not be opened; ReadFailed one
  // that opened but could not be read.
  NotFound,
  Exists,
  IsFolder,
  Io,
  ReadFailed,
  OutsideDevice,
  Invalid,
  Busy,
  // Verify
  Malformed,           // not a well-formed key or signature file
  Unsupported,         // well formed, but of a kind this system does not use (an encrypted key)
  BadChecksum,         // a secret key whose checksum or halves disagree
  KeyIdMismatch,       // signed with another key than the one given
  BadSignature,        // the signature does not cover these bytes
  BadGlobalSignature,  // the trusted comment or signature line was changed
  Crypto,              // libsodium could not start, or OpenSSL take a digest
  Refused,             // a file or manifest the client will not take: not what was signed or listed, or asks for what no manifest may
  // Delta: a patch that cannot rebuild its file; the caller falls back to the whole file.
  PatchTooLarge,       // the old and new file together exceed what a patch may span
  DamagedPatch,        // not a patch this system wrote, or its bytes were changed
  WrongReference,      // the reference has another size than the one the patch was made from
  RebuiltChecksum,     // the rebuilt bytes fail the patch's checksum: a wrong reference or a damaged patch
  OutputTooLarge,      // the patch rebuilds more bytes than the caller allowed
  SinkFailed,          // the caller's sink refused the rebuilt bytes
  OutOfMemory,         // the codec could not get the memory it needs
  // Transfer
  Cancelled,      // the user's cancel ended it: not a fault, and never reported as one
  NotConnected,   // no request could be made: no server address, or no connection to it
  Network,        // the request was sent, or tried, and the network failed it
  HttpStatus,     // the server answered with something other than a 2xx success
  NoLength,       // a success without the Content-Length every file must announce
  Incomplete,     // the body ended short of its announced length
  TooLarge,       // a body larger than its sink takes or than the size it was expected to have
  RangeRefused,   // a partial answer (206) that does not continue the bytes held up to the expected end
  UnaskedNotModified,  // a 304 (not modified) to a request that named no version
  ServerBusy,     // the server asked to be left alone (503 or 429 with Retry-After) for longer than the run waits
  // Tool
  Usage,          // a command line that the tool cannot act on
};

ErrorCategory CategoryOf(ErrorKind kind);
class Error;
// The Error of kind None and no message that an ok Result hands out as its error().
const Error& NoError();
// A short stable name ("NotFound"), for logs and test output.
std::string_view KindName(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  ErrorCategory category() const { return CategoryOf(kind_); }
  bool cancelled() const { return kind_ == ErrorKind::Cancelled; }
  // The message as the failing code wrote it, for a person.
  const std::string& message() const { return message_; }

  // Context, added by whoever hands the error up. Each returns the error itself so that
  // `return std::move(e).InFile(path);` reads as one step.
  Error&& InFile(std::string path) &&;
  Error&& AtUrl(std::string url) &&;
  // The lower failure that led to this one; the deepest cause stays at the end.
  Error&& CausedBy(Error cause) &&;
  Error& InFile(std::string path) &;
  Error& AtUrl(std::string url) &;
  Error& CausedBy(Error cause) &;

  const std::string& file() const { return file_; }
  const std::string& url() const { return url_; }
  const Error* cause() const { return cause_.get(); }

  // The message with the context that it does not already name, and the chain of causes:
  // what a log line or a refusal shows.
  std::string Describe() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::string file_;
  std::string url_;
  // Shared and never changed once set: copying an error copies no chain.
  std::shared_ptr<const Error> cause_;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  // The failure; when ok(), an Error of kind None, which a Status takes for fine, so that
  // `Status s = result.error();` hands up either outcome.
  const Error& error() const& { return ok() ? NoError() : std::get<1>(state_); }
  ErrorKind kind() const { return ok() ? ErrorKind::None : error().kind(); }
  bool cancelled() const { return kind() == ErrorKind::Cancelled; }

  // The value; only when ok().
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, Error> state_;
};

// The Result of an operation that yields nothing: fine, or the Error.
template <>
class Result<void> {
 public:
  Result() = default;
  // An Error of kind None is no failure: see Result<T>::error().
  Result(Error failure) {  // NOLINT
    if (failure.kind() != ErrorKind::None) error_ = std::move(failure);
  }
  static Result Ok() { return Result(); }
  // An Error, so that it hands up as the failure of any Result.
  static Error Fail(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return ok() ? NoError() : *error_; }
  ErrorKind kind() const { return ok() ? ErrorKind::None : error_->kind(); }
  bool cancelled() const { return kind() == ErrorKind::Cancelled; }
  // Empty when fine, so that a caller may show it either way.
  const std::string& message() const;

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace platform
