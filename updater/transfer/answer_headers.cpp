/*
 * Reads an HTTP answer's head into typed fields, one header line at a time. AddLine starts the
 * head afresh at a status line, splits other lines at their first colon and passes the values on:
 * validators and the date are kept as text, while Content-Range and Retry-After go through their
 * parsers. Both parsers build on Number, and text they cannot read becomes an empty optional, not
 * an error.
 */
#include "updater/transfer/answer_headers.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <limits>

namespace transfer {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Digits only: no sign, no space, no overflow.
std::optional<std::int64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a leading minus for a signed type, so "-0" would pass as 0 without the last
  // test; the end test refuses trailing text such as "12x".
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return value;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = Trim(value);
  if (value.size() < 6 || !EqualsIgnoringCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = Trim(value.substr(6));
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = Number(value.substr(0, dash));
  const auto last = Number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = Number(total);
    // LAST counts from zero and is itself included: after "bytes 100-199/" a total of 200 is the
    // least that fits, and 199 is refused.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = Trim(value);
  // Tried before the date, since curl_getdate can read eight bare digits as a calendar day.
  if (const auto seconds = Number(value)) return std::chrono::seconds(*seconds);
  const std::string date(value);
  const time_t when = curl_getdate(date.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // In seconds: a date past the clock's reach (the year 2262 in nanoseconds) would wrap.
  const auto since = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  // A date already past means no wait, never a negative one.
  return when > since.count() ? std::chrono::seconds(when - since.count()) : std::chrono::seconds(0);
}

void AnswerHead::AddLine(std::string_view line, std::chrono::system_clock::time_point now) {
  line = Trim(line);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    *this = AnswerHead();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      if (const auto number = Number(code)) status = static_cast<long>(*number);
    }
    return;
  }
  // Only the first colon divides, so the colons in a date's time stay in the value.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "etag"))
    validators.etag = value;
  else if (EqualsIgnoringCase(name, "last-modified"))
    validators.lastModified = value;
  else if (EqualsIgnoringCase(name, "content-range"))
    contentRange = ParseContentRange(value);
  else if (EqualsIgnoringCase(name, "date"))
    date = value;
  else if (EqualsIgnoringCase(name, "retry-after"))
    retryAfter = ParseRetryAfter(value, now);
}

}  // namespace transfer
