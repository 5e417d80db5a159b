/*
 * Keeps the body of an unfinished download between runs, beside a record of what it is and how
 * many bytes it holds. Open hands out the path to write to and, where record, body and expectation
 * agree, the validator to continue with; Keep writes the record once the body stops growing, and
 * Forget removes both. Open deletes the record before the body can grow, so Keep must follow for
 * the body to be usable again. KeepOnly clears out the files of URLs no longer wanted.
 */
#include "updater/engine/partial_store.h"

#include <utility>

#include "platform/text.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/partial_download.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"
#include "updater/verify/digest.h"

namespace engine {

namespace {

using platform::EntryKind;

// Both suffixes must start with a dot, because KeepOnly finds the stem by cutting a name at its
// first one.
constexpr std::u16string_view kBodySuffix = u".part";
constexpr std::u16string_view kRecordSuffix = u".record";
// Half of the digest's 64 digits. The record holds the full URL and Open compares it, so two URLs
// with the same stem would not continue each other's body.
constexpr size_t kStemLength = 32;  // hex digits of the URL's SHA-256

// Fills in what is known before a transfer. Open compares with it and Keep writes it, so both must
// build it here; the validator and the held length are left to them.
formats::PartialDownload RecordFor(const std::string& url, const FetchExpectation& expect) {
  formats::PartialDownload record;
  record.url = url;
  record.size = expect.exactSize;
  if (expect.sha256) record.sha256 = *expect.sha256;
  return record;
}

std::u16string_view KindWord(EntryKind kind) {
  switch (kind) {
    case EntryKind::Link: return u"a link";
    case EntryKind::Folder: return u"a folder";
    case EntryKind::File: return u"a file";
    case EntryKind::Other: return u"a FIFO, socket or device";
    case EntryKind::Missing: break;
  }
  return u"nothing";
}

}  // namespace

// folder_ ends in a backslash: Stem and KeepOnly append names to it directly, and Ready cuts it
// off to check the folder itself.
PartialStore::PartialStore(const platform::Device& device, const std::u16string& clientFolder)
    : device_(device),
      cacheFolder_(clientFolder + std::u16string(formats::kCacheFolderName)),
      folder_(cacheFolder_ + u"\\" + std::u16string(formats::kPartialDownloadsFolderName) + u"\\") {}

std::u16string PartialStore::Stem(const std::string& url) const {
  return folder_ + platform::Widen(verify::Sha256Hex(url).substr(0, kStemLength));
}

void PartialStore::NotKept(const std::string& why) {
  // exchange sets the flag and returns its old value, so a store logs this once however many
  // downloads are affected.
  if (std::exchange(told_, true)) return;
  activity::WriteLog(device_, u"a partial download could not be kept in " + folder_ + u": " + platform::Widen(why));
}

void PartialStore::RemoveForeign(const std::u16string& path, EntryKind kind) {
  const platform::Status removed = device_.RemoveEntry(path);
  activity::WriteLog(device_, (removed.ok() ? u"removed " : u"cannot remove ") + std::u16string(KindWord(kind)) + u" at " +
                                 path + u", where the updater keeps its own files" +
                                 (removed.ok() ? std::u16string() : u": " + platform::Widen(removed.error().Describe())));
}

// Checks the outer folder, then the inner one, creating what is missing if `make` is set. The
// result is remembered only with `make`: a mere look that finds no folder must not stop a later
// Open from creating it.
bool PartialStore::Ready(bool make) {
  if (ready_) return *ready_;
  auto unusable = [&](const std::string& why) {
    if (!make) return false;
    NotKept(why + "; files are downloaded into \\windows\\temp directly");
    ready_ = false;
    return false;
  };
  for (const std::u16string& path : {cacheFolder_, folder_.substr(0, folder_.size() - 1)}) {
    const platform::Result<EntryKind> kind = device_.KindOfEntry(path);
    if (!kind.ok()) return unusable(kind.error().Describe());
    if (*kind == EntryKind::Folder) continue;
    // A file under the cache folder's name is not the client's to remove.
    if (*kind == EntryKind::File && path == cacheFolder_)
      return unusable(platform::Narrow(path) + " is a file, not a folder");
    // Happens before `make` is considered, so a link in the folder's place is removed even by a
    // mere look.
    if (*kind != EntryKind::Missing) RemoveForeign(path, *kind);
    if (!make) return false;
    if (const platform::Status made = device_.CreateFolder(path); !made.ok()) return unusable(made.error().Describe());
  }
  if (make) ready_ = true;
  return true;
}

// Also false when a foreign entry was just removed, which makes Open start with a new body.
bool PartialStore::FileOrNothing(const std::u16string& path) {
  const platform::Result<EntryKind> kind = device_.KindOfEntry(path);
  if (!kind.ok()) return false;
  if (*kind == EntryKind::File || *kind == EntryKind::Missing) return true;
  RemoveForeign(path, *kind);
  return false;
}

// A slot with a validator means the body there can be continued; one without means it was just
// made empty. None means no file can be kept, and the caller has to download elsewhere.
std::optional<PartialStore::Slot> PartialStore::Open(const std::string& url, const FetchExpectation& expect) {
  if (!Ready(true)) return std::nullopt;
  const std::u16string stem = Stem(url);
  const std::u16string record = stem + std::u16string(kRecordSuffix);
  Slot slot{stem + std::u16string(kBodySuffix), {}};
  // Both are checked, so that neither is followed where it is not a file.
  const bool bodyPlain = FileOrNothing(slot.path);
  const bool recordPlain = FileOrNothing(record);
  const platform::Result<std::string> text =
      bodyPlain && recordPlain ? device_.ReadFile(record, formats::kMaxPartialDownloadBytes)
                               : platform::Result<std::string>(platform::Error(platform::ErrorKind::NotFound, ""));
  if (text.ok()) {
    const platform::Result<formats::PartialDownload> kept = formats::ParsePartialDownload(*text);
    const platform::Result<std::int64_t> length = device_.FileLength(slot.path);
    formats::PartialDownload wanted = RecordFor(url, expect);
    // These two cannot be known beforehand, so they are copied from the record and the comparison
    // below tests the other fields. The held length is tested against the body instead: a record
    // of 700 bytes beside a body of 650 starts over.
    if (kept.ok()) {
      wanted.validator = kept->validator;
      wanted.held = kept->held;
    }
    // The body must take what continues it.
    if (kept.ok() && *kept == wanted && length.ok() && *length == kept->held && !kept->validator.empty() &&
        device_.AppendToFile(slot.path, {}).ok()) {
      // The record goes now: while the body grows it no longer describes it, and a run
      // that ends without keeping it again leaves a body that nothing vouches for.
      (void)device_.DeleteFile(record);
      slot.validator = kept->validator;
      return slot;
    }
  }
  Forget(url);
  // Made now, so that a folder that takes no file is known before anything is asked.
  if (const platform::Status made = device_.WriteFile(slot.path, {}); !made.ok()) {
    NotKept(made.error().Describe() + "; files are downloaded into \\windows\\temp directly");
    Forget(url);
    return std::nullopt;
  }
  return slot;
}

// `held` must be the body's length at this moment, or the next Open will not continue it. If
// syncing or writing fails, the body is removed too, as nothing would vouch for it.
void PartialStore::Keep(const std::string& url, const FetchExpectation& expect, const std::string& validator,
                        std::int64_t held) {
  const std::u16string stem = Stem(url);
  formats::PartialDownload record = RecordFor(url, expect);
  record.validator = validator;
  record.held = held;
  const platform::Result<std::string> text = formats::FormatPartialDownload(record);
  if (!text.ok()) return Forget(url);
  // The body reaches the disk before the record that vouches for it.
  platform::Status kept = device_.SyncFile(stem + std::u16string(kBodySuffix));
  if (kept.ok()) kept = device_.WriteFileAtomically(stem + std::u16string(kRecordSuffix), *text);
  if (!kept.ok()) {
    NotKept(kept.error().Describe());
    Forget(url);
  }
}

void PartialStore::Forget(const std::string& url) {
  const std::u16string stem = Stem(url);
  (void)device_.RemoveEntry(stem + std::u16string(kBodySuffix));
  (void)device_.RemoveEntry(stem + std::u16string(kRecordSuffix));
}

// `urls` is a function so that the set is built only when the folder has entries to compare.
void PartialStore::KeepOnly(const std::function<std::set<std::string>()>& urls) {
  // Never through a link: what it leads to is not the client's to clear.
  if (!Ready(false)) return;
  const platform::Result<std::vector<platform::FolderEntry>> entries = device_.ListFolder(folder_ + u"*");
  if (!entries.ok() || entries->empty()) return;
  std::set<std::u16string> wanted;
  for (const std::string& url : urls()) wanted.insert(Stem(url).substr(folder_.size()));
  for (const platform::FolderEntry& entry : *entries) {
    // "ab12.part" and "ab12.record" both give "ab12", so a body and its record stay or go
    // together. A name without a dot is compared whole.
    const std::u16string stem = entry.name.substr(0, entry.name.find(u'.'));
    if (!wanted.contains(stem)) (void)device_.RemoveEntry(folder_ + entry.name);
  }
}

}  // namespace engine
