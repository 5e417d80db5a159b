// Failures of the verify library travel as values: what went wrong, and a message that
// names the file or field that failed.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace verify {

enum class Failure {
  None,
  Malformed,           // not a well-formed key or signature file
  Unsupported,         // well formed, but of a kind this system does not use (an encrypted key)
  BadChecksum,         // a secret key whose checksum or halves disagree
  KeyIdMismatch,       // signed with another key than the one given
  BadSignature,        // the signature does not cover these bytes
  BadGlobalSignature,  // the trusted comment or signature line was changed
  Io,                  // a file could not be read or written
  Crypto,              // libsodium could not start
};

class Problem {
 public:
  Problem() = default;
  Problem(Failure failure, std::string message) : failure_(failure), message_(std::move(message)) {}
  bool ok() const { return failure_ == Failure::None; }
  Failure failure() const { return failure_; }
  const std::string& message() const { return message_; }

 private:
  Failure failure_ = Failure::None;
  std::string message_;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
  Outcome(Problem problem) : problem_(std::move(problem)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Problem& problem() const { return problem_; }
  Failure failure() const { return problem_.failure(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Problem problem_;
};

// False when libsodium cannot be started; safe to call from any thread, any number of times.
bool SodiumReady();

}  // namespace verify
