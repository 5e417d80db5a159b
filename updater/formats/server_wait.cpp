/*
 * Reads and writes the small text record of one server's wait. Parsing splits the text into
 * fields, requires both and turns the end into seconds; formatting checks its values before it
 * writes them.
 */
#include "updater/formats/server_wait.h"

#include <ctime>

#include "updater/formats/publication_stamp.h"
#include "updater/formats/record_fields.h"

namespace formats {

namespace {

using platform::Error;
using platform::ErrorKind;

constexpr std::string_view kFirstLine = "updater-server-wait 1";
// These keys are also spelled out in the lookups below and in FormatServerWait's text; change them
// together.
constexpr std::string_view kFields[] = {"server", "until"};

Error Malformed(const std::string& what) { return Error(ErrorKind::Malformed, "kept server wait: " + what); }

}  // namespace

platform::Result<ServerWait> ParseServerWait(std::string_view bytes) {
  platform::Result<RecordFields> read = ReadRecordFields(bytes, kFirstLine, kFields);
  if (!read.ok()) return Malformed(read.error().message());
  const auto server = read->find("server");
  if (server == read->end()) return Malformed("no server");
  const auto until = read->find("until");
  if (until == read->end()) return Malformed("no end of the wait");
  const std::optional<std::int64_t> time = ParseUtcTime(until->second);
  if (!time) return Malformed("an end of the wait that is not a UTC time: " + until->second);
  return ServerWait{server->second, *time};
}

platform::Result<std::string> FormatServerWait(const ServerWait& wait) {
  if (!IsCleanValue(wait.server)) return Error(ErrorKind::Invalid, "kept server wait without a server");
  const std::string until = UtcTimestamp(static_cast<std::time_t>(wait.until));
  // The cast to time_t or the form of the text may not carry the value; reading the text back
  // catches both, as an absent result differs from any time.
  if (ParseUtcTime(until) != wait.until)
    return Error(ErrorKind::Invalid, "kept server wait ending out of reach: " + std::to_string(wait.until));
  return std::string(kFirstLine) + "\nserver " + wait.server + "\nuntil " + until + "\n";
}

}  // namespace formats
