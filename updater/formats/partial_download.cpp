/*
 * Converts the record of an unfinished download between its text and a PartialDownload. Reading
 * goes through ReadRecordFields for the line syntax, then ParseCount for the numbers, and finally
 * Fault for the rules that span fields. Writing runs the same Fault first, so both directions
 * share one definition of an acceptable record.
 */
#include "updater/formats/partial_download.h"

#include "updater/formats/record_fields.h"

namespace formats {

namespace {

using platform::Error;
using platform::ErrorKind;

constexpr std::string_view kFirstLine = "updater-partial 1";

// What is wrong with a record, or nothing.
std::optional<std::string> Fault(const PartialDownload& record) {
  if (!IsCleanValue(record.url)) return "no URL";
  if (!IsCleanValue(record.validator)) return "no validator";
  // Either one is enough to describe the whole file; with neither, a finished download could not
  // be told from a wrong one.
  if (!record.size && record.sha256.empty()) return "neither size nor digest";
  if (!record.sha256.empty() && !IsSha256Hex(record.sha256)) return "a digest that is not 64 hex digits";
  if (record.size && *record.size < 0) return "a negative size";
  if (record.held <= 0) return "no bytes held";
  // A record stands for an unfinished file, so with size 100 a held count of 99 passes and 100 is
  // refused. Without a size, held has no upper bound here.
  if (record.size && record.held >= *record.size) return "as many bytes held as the whole file or more";
  return std::nullopt;
}

Error Malformed(std::string what) { return Error(ErrorKind::Malformed, "partial download record: " + what); }

}  // namespace

platform::Result<PartialDownload> ParsePartialDownload(std::string_view bytes) {
  constexpr std::string_view kFields[] = {"url", "size", "sha256", "validator", "held"};
  platform::Result<RecordFields> read = ReadRecordFields(bytes, kFirstLine, kFields);
  if (!read.ok()) return Malformed(read.error().message());
  const RecordFields& fields = *read;
  PartialDownload record;
  // An absent text field leaves its string empty; Fault below turns that into an error for url and
  // validator, while an empty sha256 is allowed if a size is present.
  if (auto it = fields.find("url"); it != fields.end()) record.url = it->second;
  if (auto it = fields.find("validator"); it != fields.end()) record.validator = it->second;
  if (auto it = fields.find("sha256"); it != fields.end()) record.sha256 = it->second;
  if (auto it = fields.find("size"); it != fields.end()) {
    record.size = ParseCount(it->second);
    if (!record.size) return Malformed("the size is not a count of bytes");
  }
  const auto held = fields.find("held");
  if (held == fields.end()) return Malformed("no held count");
  const std::optional<std::int64_t> count = ParseCount(held->second);
  if (!count) return Malformed("the held count is not a count of bytes");
  record.held = *count;
  if (const auto fault = Fault(record)) return Malformed(*fault);
  return record;
}

platform::Result<std::string> FormatPartialDownload(const PartialDownload& record) {
  // Checking before writing also keeps a line break in the URL or validator from adding a line to
  // the text.
  if (const auto fault = Fault(record)) return Error(ErrorKind::Invalid, "partial download record with " + *fault);
  std::string text = std::string(kFirstLine) + "\n";
  text += "url " + record.url + "\n";
  if (record.size) text += "size " + std::to_string(*record.size) + "\n";
  if (!record.sha256.empty()) text += "sha256 " + record.sha256 + "\n";
  text += "validator " + record.validator + "\n";
  text += "held " + std::to_string(record.held) + "\n";
  return text;
}

}  // namespace formats
