// The fields of an HTTP answer's head that a transfer acts on, read from the header
// lines as they arrive: the validators a later request continues or asks with, where a
// partial answer says its bytes lie, and how long a busy server asks to be left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// What names one version of a file on the server: its ETag, else its Last-Modified.
struct Validators {
  std::string etag;
  std::string lastModified;

  bool empty() const { return etag.empty() && lastModified.empty(); }
  // What If-Range may carry: a strong ETag, else the Last-Modified date (a weak ETag
  // never names the exact bytes).
  const std::string& ForIfRange() const {
    return etag.empty() || etag.starts_with("W/") ? lastModified : etag;
  }
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> total;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Seconds to wait: a number of seconds, or an HTTP date taken against `now`.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// One answer's head, gathered line by line. A new status line (a redirect, an interim
// answer) starts it afresh.
struct AnswerHead {
  long status = 0;
  Validators validators;
  std::optional<ContentRange> contentRange;
  std::optional<std::chrono::seconds> retryAfter;
  std::string date;  // when the server made the answer, as it says

  void AddLine(std::string_view line, std::chrono::system_clock::time_point now);
};

}  // namespace transfer
