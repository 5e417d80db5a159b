// "accepted.serials" in the client's folder: the serial of the newest manifest the
// client accepted from each server folder, one line each, "SERIAL FOLDER\n". The client
// writes it whole, so anything else (a cut line, an empty file, a folder twice) means
// it was damaged, and guessing at what it held could let an older manifest back in.
// A record that holds no serial yet (installing the key starts one) is a single empty
// line, which no cut of a longer record leaves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace formats {

inline constexpr std::string_view kStartedRecord = "\n";

struct AcceptedSerials {
  std::map<std::u16string, std::uint64_t> serials;  // by server folder
  std::u16string problem;  // empty when the bytes read as serials
};

AcceptedSerials ParseAcceptedSerials(std::string_view bytes);
std::string FormatAcceptedSerials(const std::map<std::u16string, std::uint64_t>& serials);

// "accepted.time" beside it: the publication time of the newest manifest accepted, the
// earliest time the device believes, as "published 2026-12-16T12:00:00Z\n". Written
// whole, so anything else is damage.
struct AcceptedTime {
  std::int64_t publishedAt = 0;
  std::u16string problem;  // empty when the bytes read as such a time
};

AcceptedTime ParseAcceptedTime(std::string_view bytes);
std::string FormatAcceptedTime(std::int64_t publishedAt);

}  // namespace formats
