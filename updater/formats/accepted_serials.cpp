/*
 * Turns the kept serials and the newest accepted publication time into bytes and back. Each reader
 * reports the first flaw it meets in `problem`, worded to follow a file's name, and throws nothing
 * itself. A caller must look at `problem` before using the values, because serials read ahead of a
 * flaw stay in the map.
 */
#include "updater/formats/accepted_serials.h"

#include <optional>

#include "platform/text.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/text_lines.h"

namespace formats {

AcceptedSerials ParseAcceptedSerials(std::string_view bytes) {
  AcceptedSerials out;
  if (bytes.empty()) {
    out.problem = u"is empty";
    return out;
  }
  if (bytes == kStartedRecord) return out;
  // A cut can leave a line that still looks right: "7 Viewer" cut to "7 View" would name another
  // folder. Only the missing LF shows it.
  if (bytes.back() != '\n') {
    out.problem = u"ends in the middle of a line";
    return out;
  }
  size_t number = 0;
  ForEachLfLine(bytes, [&](std::string_view line) {
    ++number;
    // The callback returns nothing that could end the walk, so the lines after a flaw are passed
    // over here and the first problem is kept.
    if (!out.problem.empty()) return;
    const std::u16string lineName = u"line " + platform::Widen(std::to_string(number));
    const size_t blank = line.find(' ');
    const std::optional<std::uint64_t> serial =
        blank == std::string_view::npos ? std::nullopt : ParseSerial(line.substr(0, blank));
    // Only the first blank separates, so "12 My Viewer" gives serial 12 and folder "My Viewer".
    const std::string_view folder = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (!serial || folder.empty()) {
      out.problem = lineName + u" is not \"SERIAL FOLDER\"";
      return;
    }
    if (!out.serials.emplace(platform::Widen(folder), *serial).second)
      out.problem = lineName + u" names a folder a second time";
  });
  return out;
}

std::string FormatAcceptedSerials(const std::map<std::u16string, std::uint64_t>& serials) {
  if (serials.empty()) return std::string(kStartedRecord);
  std::string bytes;
  for (const auto& [folder, value] : serials) bytes += std::to_string(value) + " " + platform::Narrow(folder) + "\n";
  return bytes;
}

AcceptedTime ParseAcceptedTime(std::string_view bytes) {
  AcceptedTime out;
  constexpr std::string_view kPrefix = "published ";
  if (!bytes.starts_with(kPrefix) || !bytes.ends_with("\n")) {
    out.problem = u"is not \"published TIME\" on one line";
    return out;
  }
  // The prefix ends in a blank, so the LF lies beyond it and the length cannot wrap: 31 bytes less
  // 10 and 1 leave the 20 of "2026-12-16T12:00:00Z".
  const std::string_view time = bytes.substr(kPrefix.size(), bytes.size() - kPrefix.size() - 1);
  const std::optional<std::int64_t> at = ParseUtcTime(time);
  if (!at) {
    out.problem = u"does not hold a UTC time";
    return out;
  }
  out.publishedAt = *at;
  return out;
}

std::string FormatAcceptedTime(std::int64_t publishedAt) {
  return "published " + UtcTimestamp(static_cast<std::time_t>(publishedAt)) + "\n";
}

}  // namespace formats
