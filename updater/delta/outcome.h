// Failures of the delta library travel as values: what went wrong, and a message that
// names the cause, so that a caller can log it and fall back to the whole file.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace delta {

enum class Failure {
  None,
  TooLarge,        // reference and target together exceed what a patch may span
  DamagedPatch,    // the patch is not one this library wrote, or its bytes were changed
  WrongReference,  // the reference has another size than the one the patch was made from
  BadChecksum,     // the rebuilt bytes fail the patch's checksum: a wrong reference or a damaged patch
  OutputTooLarge,  // the patch rebuilds more bytes than the caller allowed
  SinkFailed,      // the caller's sink refused the rebuilt bytes
  OutOfMemory,     // the codec could not get the memory it needs
  Io,              // a file could not be opened or mapped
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

}  // namespace delta
