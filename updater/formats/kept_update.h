// The record of what one update replaced, kept by the client so that a rollback can put
// it back: the product's installed-versions file as it was before the update (kept
// beside the record as a file of its own), and each file the update put in place with
// what it replaced.
//   updater-kept-update 1
//   versions 412 5f0c...e1 \Program Files\Viewer\version.info
//   staged 0
//   file 1 18 9a2b...77 \Program Files\Viewer\viewer.exe
//   file - \Program Files\Viewer\guide\en\guide.hlp
//   end
// A "file" line names the kept file (its name in the record's folder), its size and
// SHA-256, then the device path it came from; "-" in place of the three: the update
// made that file, and a rollback removes it. The versions line gives the size, SHA-256
// and device path of the installed-versions file. Paths are the device's 8-bit text
// and end the line. The record vouches for nothing: every kept file is checked
// against it before it is put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace formats {

// A record is read from a file of at most this size.
inline constexpr std::int64_t kMaxKeptUpdateRecordBytes = 4 << 20;

struct ReplacedFile {
  std::u16string target;                   // the installed file's device path
  std::optional<std::u16string> keptName;  // its old content's name beside the record; none: made by the update
  std::int64_t size = 0;                   // of the old content
  std::string sha256;                      // of the old content, lower-case hexadecimal

  bool operator==(const ReplacedFile&) const = default;
};

struct KeptUpdate {
  std::u16string versionFile;  // the product's installed-versions file
  std::int64_t versionsSize = 0;
  std::string versionsSha256;  // of its old bytes, kept beside the record
  bool staged = false;         // put in place by the boot's copy (the product may need a reset)
  std::vector<ReplacedFile> files;

  bool operator==(const KeptUpdate&) const = default;
};

// ErrorKind::Malformed, naming what is wrong, for anything FormatKeptUpdate does not write.
platform::Result<KeptUpdate> ParseKeptUpdate(std::string_view bytes);
// ErrorKind::Invalid for a record ParseKeptUpdate would not read back (a path with a
// line end, a kept name that is not a plain name, a digest that is not one).
platform::Result<std::string> FormatKeptUpdate(const KeptUpdate& update);

}  // namespace formats
