/*
 * Reads and writes the record of a kept manifest and its optional signature. Both directions pass
 * the record through the same Fault check, the parser after filling it and the formatter before
 * writing, so they hold to one set of rules. Parsing first splits the text into fields, then
 * collects each file's fields by prefix.
 */
#include "updater/formats/kept_manifest.h"

#include "updater/formats/record_fields.h"

namespace formats {

namespace {

using platform::Error;
using platform::ErrorKind;

constexpr std::string_view kFirstLine = "updater-kept-manifest 1";
// Handed to ReadRecordFields by the parser. These names must stay in step with the prefixes and
// keys that FileOf looks up and FormatKeptManifest writes.
constexpr std::string_view kFields[] = {"url",
                                        "manifest-size",
                                        "manifest-sha256",
                                        "manifest-etag",
                                        "manifest-last-modified",
                                        "signature-size",
                                        "signature-sha256",
                                        "signature-etag",
                                        "signature-last-modified"};

// Returns the first fault as a phrase that reads on after "kept manifest record: " or "kept
// manifest record with ". A size of zero passes, and one validator is enough.
std::optional<std::string> FileFault(const KeptFile& file, const std::string& which) {
  if (file.size < 0) return "a negative " + which + " size";
  if (!IsSha256Hex(file.sha256)) return "a " + which + " digest that is not 64 hex digits";
  if (file.etag.empty() && file.lastModified.empty()) return "no validator for the " + which;
  if (!file.etag.empty() && !IsCleanValue(file.etag)) return "an odd " + which + " ETag";
  if (!file.lastModified.empty() && !IsCleanValue(file.lastModified)) return "an odd " + which + " date";
  return std::nullopt;
}

std::optional<std::string> Fault(const KeptManifest& record) {
  if (!IsCleanValue(record.url)) return "no URL";
  if (auto fault = FileFault(record.manifest, "manifest")) return fault;
  if (record.signature) return FileFault(*record.signature, "signature");
  return std::nullopt;
}

Error Malformed(std::string what) { return Error(ErrorKind::Malformed, "kept manifest record: " + what); }

using Fields = RecordFields;

// The fields of one kept file, under `prefix`; nothing when none of them is there.
platform::Result<std::optional<KeptFile>> FileOf(const Fields& fields, const std::string& prefix) {
  // A null pointer means the key is absent, which keeps that apart from a key with an empty value.
  // The pointers refer into the caller's fields.
  auto value = [&](const std::string& key) -> const std::string* {
    const auto it = fields.find(prefix + key);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string* size = value("size");
  const std::string* sha256 = value("sha256");
  const std::string* etag = value("etag");
  const std::string* date = value("last-modified");
  // No field at all is a valid answer, left to the caller to judge. A lone "signature-etag" is an
  // error instead, since size and digest are then missing.
  if (!size && !sha256 && !etag && !date) return std::optional<KeptFile>();
  if (!size || !sha256) return Malformed(prefix + "size and " + prefix + "sha256 go together");
  KeptFile file;
  const std::optional<std::int64_t> count = ParseCount(*size);
  if (!count) return Malformed(prefix + "size is not a count of bytes");
  file.size = *count;
  file.sha256 = *sha256;
  if (etag) file.etag = *etag;
  if (date) file.lastModified = *date;
  return std::optional<KeptFile>(std::move(file));
}

}  // namespace

platform::Result<KeptManifest> ParseKeptManifest(std::string_view bytes) {
  platform::Result<RecordFields> read = ReadRecordFields(bytes, kFirstLine, kFields);
  if (!read.ok()) return Malformed(read.error().message());
  const RecordFields& fields = *read;
  KeptManifest record;
  if (auto it = fields.find("url"); it != fields.end()) record.url = it->second;
  platform::Result<std::optional<KeptFile>> manifest = FileOf(fields, "manifest-");
  if (!manifest.ok()) return manifest.error();
  // The manifest is required, whereas the signature below may be absent and then stays empty in
  // the record.
  if (!*manifest) return Malformed("no manifest size and digest");
  record.manifest = std::move(**manifest);
  platform::Result<std::optional<KeptFile>> signature = FileOf(fields, "signature-");
  if (!signature.ok()) return signature.error();
  record.signature = std::move(*signature);
  // Catches what FileOf lets through: a signature with size and digest but neither ETag nor date
  // gets this far and fails with "no validator for the signature".
  if (const auto fault = Fault(record)) return Malformed(*fault);
  return record;
}

platform::Result<std::string> FormatKeptManifest(const KeptManifest& record) {
  // Checked before any text is built, so a faulty record yields an error and no partial text.
  if (const auto fault = Fault(record)) return Error(ErrorKind::Invalid, "kept manifest record with " + *fault);
  std::string text = std::string(kFirstLine) + "\n";
  text += "url " + record.url + "\n";
  auto file = [&](const KeptFile& kept, const std::string& prefix) {
    text += prefix + "size " + std::to_string(kept.size) + "\n";
    text += prefix + "sha256 " + kept.sha256 + "\n";
    // An empty validator gets no line; reading the text back leaves that member empty again, so
    // the record compares equal.
    if (!kept.etag.empty()) text += prefix + "etag " + kept.etag + "\n";
    if (!kept.lastModified.empty()) text += prefix + "last-modified " + kept.lastModified + "\n";
  };
  file(record.manifest, "manifest-");
  if (record.signature) file(*record.signature, "signature-");
  return text;
}

}  // namespace formats
