/*
 * Stores half-finished downloads as pairs of files, a body and a record, that share a stem derived
 * from the URL. Open takes the record away while a transfer writes the body, and Keep writes a new
 * one when bytes are to survive. A body without its record is therefore never continued: the next
 * Open removes it through Forget. KeepOnly compares stems with the folder's listing to drop pairs
 * no longer wanted.
 */
#include "updater/engine/partial_store.h"

#include "platform/text.h"
#include "updater/formats/partial_download.h"
#include "updater/formats/reserved_names.h"
#include "updater/verify/digest.h"

namespace engine {

namespace {

// Both suffixes must start with a dot: KeepOnly cuts a file name at its first dot to get the stem
// back, and a hex stem holds none.
constexpr std::u16string_view kBodySuffix = u".part";
constexpr std::u16string_view kRecordSuffix = u".record";
constexpr size_t kStemLength = 32;  // hex digits of the URL's SHA-256

formats::PartialDownload RecordFor(const std::string& url, const FetchExpectation& expect) {
  formats::PartialDownload record;
  record.url = url;
  // A negative size means none is known, so the record's field keeps its default.
  if (expect.exactSize >= 0) record.size = expect.exactSize;
  if (expect.sha256) record.sha256 = *expect.sha256;
  return record;
}

}  // namespace

PartialStore::PartialStore(const platform::Device& device, const std::u16string& clientFolder)
    : device_(device),
      folder_(clientFolder + std::u16string(formats::kCacheFolderName) + u"\\" + std::u16string(formats::kPartialDownloadsFolderName) +
              u"\\") {}

std::u16string PartialStore::Stem(const std::string& url) const {
  // Half of the digest's 64 hex digits, 128 bits, names the pair.
  return folder_ + platform::Widen(verify::Sha256Hex(url).substr(0, kStemLength));
}

PartialStore::Slot PartialStore::Open(const std::string& url, const FetchExpectation& expect) const {
  (void)device_.CreateFolders(folder_.substr(0, folder_.size() - 1));
  const std::u16string stem = Stem(url);
  Slot slot{stem + std::u16string(kBodySuffix), {}};
  const platform::Result<std::string> text = device_.ReadFile(stem + std::u16string(kRecordSuffix), formats::kMaxPartialDownloadBytes);
  if (text.ok()) {
    const platform::Result<formats::PartialDownload> record = formats::ParsePartialDownload(*text);
    const platform::Result<std::int64_t> length = device_.FileLength(slot.path);
    formats::PartialDownload wanted = RecordFor(url, expect);
    if (record.ok()) {
      // The two fields the caller cannot know are copied over, so the comparison below judges the
      // URL, size and digest; held is checked against the body's real length instead.
      wanted.validator = record->validator;
      wanted.held = record->held;
    }
    if (record.ok() && *record == wanted && length.ok() && *length == record->held && !record->validator.empty()) {
      // The record goes now: while the body grows it no longer describes it, and a run
      // that ends without keeping it again leaves a body that nothing vouches for.
      (void)device_.DeleteFile(stem + std::u16string(kRecordSuffix));
      slot.validator = record->validator;
      return slot;
    }
  }
  // Reached on any mismatch; the slot goes back with an empty validator, so the transfer starts
  // from nothing.
  Forget(url);
  return slot;
}

void PartialStore::Keep(const std::string& url, const FetchExpectation& expect, const std::string& validator,
                        std::int64_t held) const {
  const std::u16string stem = Stem(url);
  formats::PartialDownload record = RecordFor(url, expect);
  record.validator = validator;
  record.held = held;
  const platform::Result<std::string> text = formats::FormatPartialDownload(record);
  // The body reaches the disk before the record that vouches for it.
  if (!text.ok() || !device_.SyncFile(stem + std::u16string(kBodySuffix)).ok() ||
      !device_.WriteFileAtomically(stem + std::u16string(kRecordSuffix), *text).ok())
    Forget(url);
}

void PartialStore::Forget(const std::string& url) const {
  const std::u16string stem = Stem(url);
  (void)device_.DeleteFile(stem + std::u16string(kBodySuffix));
  (void)device_.DeleteFile(stem + std::u16string(kRecordSuffix));
}

void PartialStore::KeepOnly(const std::set<std::string>& urls) const {
  std::set<std::u16string> wanted;
  for (const std::string& url : urls) wanted.insert(Stem(url).substr(folder_.size()));
  const platform::Result<std::vector<platform::FolderEntry>> entries = device_.ListFolder(folder_ + u"*");
  // Without a listing nothing is deleted.
  if (!entries.ok()) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.isFolder) continue;
    // A name without a dot is taken whole, since find then gives npos.
    const std::u16string stem = entry.name.substr(0, entry.name.find(u'.'));
    if (!wanted.contains(stem)) (void)device_.DeleteFile(folder_ + entry.name);
  }
}

}  // namespace engine
