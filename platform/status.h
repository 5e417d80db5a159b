// Expected failures of the device layer travel as values: a Status says whether an
// operation worked and, if not, why; a Result<T> carries a value or that reason.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

// NotFound and Io describe a file that could not be opened; ReadFailed one that
// opened but could not be read.
enum class ErrorKind { None, NotFound, Exists, IsFolder, Io, ReadFailed, OutsideDevice, Invalid, Busy };

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Fail(ErrorKind kind, std::string message) {
    Status s;
    s.kind_ = kind;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return kind_ == ErrorKind::None; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status failure) : status_(std::move(failure)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace platform
