// What a partial download kept between runs was for, beside its bytes: the URL it came
// from, what the whole file must be (its size, its SHA-256 or both), the validator
// (ETag or Last-Modified) of the answer that started it, and how many bytes it holds.
// A later run continues the file only when all of it still matches; a record that is
// damaged in any way is no record, and the partial file is discarded.
//
// One "key value" line each, ended by LF, after a first line naming the format:
//   updater-partial 1
//   url http://server/folder/file
//   size 67108864
//   sha256 <64 lower-case hex digits>
//   validator "etag-or-date"
//   held 25165824
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace formats {

// A record is read from a file of at most this size.
inline constexpr std::int64_t kMaxPartialDownloadBytes = std::int64_t{16} << 10;

struct PartialDownload {
  std::string url;
  std::optional<std::int64_t> size;
  std::string sha256;  // empty when the manifest lists none
  std::string validator;
  std::int64_t held = 0;

  bool operator==(const PartialDownload&) const = default;
};

// ErrorKind::Malformed, naming the line, for anything but a record FormatPartialDownload
// writes: a missing or repeated field, a value with a control character, no size and no
// digest, a digest that is not 64 hex digits, more bytes held than the size.
platform::Result<PartialDownload> ParsePartialDownload(std::string_view bytes);
// The record's text; ErrorKind::Invalid for a record that ParsePartialDownload would not
// read back as it is.
platform::Result<std::string> FormatPartialDownload(const PartialDownload& record);

}  // namespace formats
