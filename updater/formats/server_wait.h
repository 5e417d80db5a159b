// A server's request to be left alone, kept between runs so that a later unattended run
// does not ask it before the wait is over: which server asked, and until when (UTC).
//   updater-server-wait 1
//   server http://updates.example.com
//   until 2027-01-04T03:00:00Z
// One "key value" line each, ended by LF. The record vouches for nothing: a reader that
// finds it damaged, for another server or further off than it believes, drops it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace formats {

// A record is read from a file of at most this size.
inline constexpr std::int64_t kMaxServerWaitRecordBytes = 1024;

struct ServerWait {
  std::string server;      // scheme, host and port, as the transfers name a server
  std::int64_t until = 0;  // seconds since the epoch, UTC

  bool operator==(const ServerWait&) const = default;
};

// ErrorKind::Malformed, naming what is wrong, for anything but a record that
// FormatServerWait writes.
platform::Result<ServerWait> ParseServerWait(std::string_view bytes);
// The record's text; ErrorKind::Invalid for one ParseServerWait would not read back.
platform::Result<std::string> FormatServerWait(const ServerWait& wait);

}  // namespace formats
