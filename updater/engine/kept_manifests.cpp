/*
 * Keeps a copy of a manifest on the device for each server folder, with its signature where there
 * is one, and hands it back only while it still matches its record. Hold parks a copy in memory,
 * KeepHeld later writes it out, and Load reads it back in a later use. The record carries the URL,
 * sizes and SHA-256 digests and acts as the commit mark: it is deleted before the other files
 * change and written after them. A copy that fails a check is discarded whole.
 */
#include "updater/engine/kept_manifests.h"

#include "updater/formats/reserved_names.h"
#include "updater/verify/digest.h"

namespace engine {

namespace {

constexpr std::u16string_view kRecordName = u"record";
constexpr std::u16string_view kManifestCopyName = u"manifest";
constexpr std::u16string_view kSignatureCopyName = u"signature";

// The kept file, when it is exactly what the record says.
std::optional<std::string> ReadKept(const platform::Device& device, const std::u16string& path, const formats::KeptFile& kept) {
  // The size is compared before the digest, so a file cut short is turned down without being
  // hashed.
  platform::Result<std::string> bytes = device.ReadFile(path, kept.size);
  if (!bytes.ok() || static_cast<std::int64_t>(bytes->size()) != kept.size) return std::nullopt;
  if (verify::Sha256Hex(*bytes) != kept.sha256) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::u16string KeptManifests::FolderOf(const std::u16string& appDir, const std::u16string& serverFolder) {
  // "/auto_update/Viewer/" becomes "auto_update-Viewer": one plain name, whatever the
  // server folder holds. Two folders that come out alike share it; the record's URL
  // tells their copies apart, and one never passes for the other.
  std::u16string name;
  for (const char16_t c : serverFolder) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                       c == u'-' || c == u'.';
    if (c == u'/' || c == u'\\') {
      // Separators at the start add nothing and a run of them gives one dash: "a//b" becomes
      // "a-b".
      if (!name.empty() && name.back() != u'-') name += u'-';
    } else {
      name += plain ? c : u'_';
    }
  }
  while (!name.empty() && name.back() == u'-') name.pop_back();
  // A name left empty, as from "/", becomes "_", and a leading dot gets a "_" before it: "/../x"
  // gives "..-x", then "_..-x". So the result can never be "." or ".." and step out of the cache
  // folder.
  if (name.empty() || name.front() == u'.') name.insert(name.begin(), u'_');
  return appDir + std::u16string(formats::kCacheFolderName) + u"\\" + std::u16string(formats::kKeptManifestsFolderName) + u"\\" + name;
}

std::optional<KeptCopy> KeptManifests::Load(const platform::Device& device, const std::u16string& appDir,
                                            const std::u16string& serverFolder, const std::string& url) const {
  const std::u16string folder = FolderOf(appDir, serverFolder) + u"\\";
  // A write that a crash cut short left its temporary file; the record never named it.
  device.RemoveStaleTemporaries(FolderOf(appDir, serverFolder));
  const platform::Result<std::string> text = device.ReadFile(folder + std::u16string(kRecordName), formats::kMaxKeptManifestRecordBytes);
  if (!text.ok()) {
    // No record simply means no copy. Any other read failure clears the files, so the next Load
    // starts from nothing.
    if (text.kind() != platform::ErrorKind::NotFound) Discard(device, appDir, serverFolder);
    return std::nullopt;
  }
  platform::Result<formats::KeptManifest> record = formats::ParseKeptManifest(*text);
  KeptCopy copy;
  std::optional<std::string> manifest;
  // A record for another URL leaves `manifest` empty and so ends in Discard below: of two server
  // folders that share a name, loading one removes the other's copy.
  if (record.ok() && record->url == url) manifest = ReadKept(device, folder + std::u16string(kManifestCopyName), record->manifest);
  std::optional<std::string> signature;
  if (manifest && record->signature)
    signature = ReadKept(device, folder + std::u16string(kSignatureCopyName), *record->signature);
  // A record that did not parse also leaves `manifest` empty, and the test stops there before
  // `record` is dereferenced. A signature the record names but that cannot be read back intact
  // costs the whole copy.
  if (!manifest || (record->signature && !signature)) {
    Discard(device, appDir, serverFolder);
    return std::nullopt;
  }
  copy.record = std::move(*record);
  copy.manifest = std::move(*manifest);
  copy.signature = std::move(signature);
  return copy;
}

void KeptManifests::Discard(const platform::Device& device, const std::u16string& appDir,
                            const std::u16string& serverFolder) const {
  const std::u16string folder = FolderOf(appDir, serverFolder) + u"\\";
  // The record first: without it, what remains is never read.
  (void)device.DeleteFile(folder + std::u16string(kRecordName));
  (void)device.DeleteFile(folder + std::u16string(kManifestCopyName));
  (void)device.DeleteFile(folder + std::u16string(kSignatureCopyName));
}

// A second Hold before KeepHeld replaces the first copy.
void KeptManifests::Hold(std::u16string serverFolder, KeptCopy copy) { held_ = Held{std::move(serverFolder), std::move(copy)}; }

platform::Status KeptManifests::KeepHeld(const platform::Device& device, const std::u16string& appDir,
                                         std::string_view manifest) {
  if (!held_) return platform::Status::Ok();
  // Taken out before anything can fail, so a copy is tried once: after an error, another call
  // finds nothing held and returns Ok.
  const Held held = std::move(*held_);
  held_.reset();
  const std::u16string folder = FolderOf(appDir, held.serverFolder);
  platform::Result<std::string> record = formats::FormatKeptManifest(held.copy.record);
  if (!record.ok()) return record.error();
  if (platform::Status made = device.CreateFolders(folder); !made.ok()) return made;
  const std::u16string prefix = folder + u"\\";
  // The old record goes first: a copy half replaced is then no copy, never a mix.
  (void)device.DeleteFile(prefix + std::u16string(kRecordName));
  // The bytes come from the caller, not from the held copy. They must be the ones the record
  // describes, or the next Load discards them. If this write fails, the record is already gone and
  // no copy is found.
  if (platform::Status written = device.WriteFileAtomically(prefix + std::u16string(kManifestCopyName), manifest);
      !written.ok())
    return written;
  if (held.copy.signature) {
    if (platform::Status written =
            device.WriteFileAtomically(prefix + std::u16string(kSignatureCopyName), *held.copy.signature);
        !written.ok())
      return written;
  } else {
    (void)device.DeleteFile(prefix + std::u16string(kSignatureCopyName));
  }
  // Written last, so a record on the disk means that the files it names were written before it.
  return device.WriteFileAtomically(prefix + std::u16string(kRecordName), *record);
}

}  // namespace engine
