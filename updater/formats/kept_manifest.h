// The record beside a manifest (and its signature) that the client accepted and keeps,
// so that the next check can ask whether it changed: where it came from, the size and
// SHA-256 of each kept file, so that a damaged copy is never taken for the one kept,
// and the validators (ETag, Last-Modified) its answer carried. A kept file without a
// validator is not worth keeping: the server could never say it is unchanged.
//
// One "key value" line each, ended by LF, after a first line naming the format:
//   updater-kept-manifest 1
//   url http://server/auto_update/Viewer/update.info
//   manifest-size 2160000
//   manifest-sha256 <64 lower-case hex digits>
//   manifest-etag "5f3a-20f580"
//   manifest-last-modified Wed, 16 Dec 2026 00:00:00 GMT
//   signature-size 298
//   signature-sha256 <64 lower-case hex digits>
//   signature-etag "5f3a-12a"
// Either validator of a file may be missing, not both; the signature's lines are there
// together or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace formats {

// A record is read from a file of at most this size.
inline constexpr std::int64_t kMaxKeptManifestRecordBytes = std::int64_t{16} << 10;

struct KeptFile {
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string etag;
  std::string lastModified;

  bool operator==(const KeptFile&) const = default;
};

struct KeptManifest {
  std::string url;  // of the manifest
  KeptFile manifest;
  std::optional<KeptFile> signature;

  bool operator==(const KeptManifest&) const = default;
};

// ErrorKind::Malformed, naming what is wrong, for anything but a record that
// FormatKeptManifest writes.
platform::Result<KeptManifest> ParseKeptManifest(std::string_view bytes);
// The record's text; ErrorKind::Invalid for a record ParseKeptManifest would not read
// back as it is.
platform::Result<std::string> FormatKeptManifest(const KeptManifest& record);

}  // namespace formats
