#include "tools/file_patches.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <set>

#include "platform/device.h"
#include "platform/text.h"
#include "tools/file_copies.h"
#include "updater/delta/patch.h"
#include "updater/verify/digest.h"

namespace tools {

namespace {

struct KeptName {
  std::uint64_t serial = 0;
  std::string sha256;
  std::u16string name;
};

// "<serial>-<sha256>"; anything else in the folder is not a kept version.
std::optional<KeptName> ReadKeptName(const std::u16string& name) {
  const std::string text = platform::Narrow(name);
  const size_t dash = text.find('-');
  if (dash == std::string::npos || text.size() - dash - 1 != 64) return std::nullopt;
  KeptName kept;
  const auto [end, error] = std::from_chars(text.data(), text.data() + dash, kept.serial);
  if (error != std::errc() || end != text.data() + dash) return std::nullopt;
  kept.sha256 = text.substr(dash + 1);
  kept.name = name;
  return kept;
}

// The kept versions of a file, newest first.
std::vector<KeptName> KeptNames(const platform::Device& store, const std::string& serverFile) {
  std::vector<KeptName> names;
  const platform::Result<std::vector<platform::FolderEntry>> entries =
      store.ListFolder(u"\\" + platform::Widen(serverFile) + u"\\*");
  if (!entries.ok()) return names;
  for (const platform::FolderEntry& entry : *entries)
    if (std::optional<KeptName> kept = ReadKeptName(entry.name); kept && !entry.isFolder) names.push_back(*kept);
  std::sort(names.begin(), names.end(), [](const KeptName& a, const KeptName& b) { return a.serial > b.serial; });
  return names;
}

std::u16string KeptPath(const std::string& serverFile, const std::u16string& name) {
  return u"\\" + platform::Widen(serverFile) + u"\\" + name;
}

}  // namespace

std::vector<FileVersion> KeptVersions::Newest(const std::string& serverFile, std::size_t count,
                                             std::int64_t largest) const {
  std::vector<FileVersion> versions;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return versions;
  const platform::Device store(folder_);
  for (const KeptName& kept : KeptNames(store, serverFile)) {
    if (versions.size() == count) break;
    const std::u16string path = KeptPath(serverFile, kept.name);
    const platform::Result<std::int64_t> size = store.FileLength(path);
    if (!size.ok()) continue;
    if (*size > largest) {
      versions.push_back({kept.sha256, std::nullopt});
      continue;
    }
    platform::Result<std::string> bytes = store.ReadFile(path, largest);
    if (!bytes.ok() || verify::Sha256Hex(*bytes) != kept.sha256) continue;
    versions.push_back({kept.sha256, std::move(bytes).value()});
  }
  return versions;
}

platform::Status KeptVersions::Keep(const std::string& serverFile, std::uint64_t serial, const platform::Device& from,
                                    std::u16string_view source, const std::string& sha256, std::size_t keep) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec)
    return platform::Status::Fail(platform::ErrorKind::Io, "cannot create " + folder_.string() + ": " + ec.message());
  const platform::Device store(folder_);
  const std::u16string folder = u"\\" + platform::Widen(serverFile);
  if (platform::Status made = store.CreateFolders(folder); !made.ok()) return made;
  const std::string name = std::to_string(serial) + "-" + sha256;
  if (platform::Status written = CopyVerified(from, source, store, KeptPath(serverFile, platform::Widen(name)), sha256);
      !written.ok())
    return written;
  // The same bytes kept twice count once: the newest name stays.
  std::set<std::string> seen;
  std::size_t kept = 0;
  for (const KeptName& old : KeptNames(store, serverFile)) {
    if (seen.insert(old.sha256).second && kept < keep) {
      ++kept;
      continue;
    }
    if (platform::Status gone = store.DeleteFile(KeptPath(serverFile, old.name)); !gone.ok()) return gone;
  }
  return platform::Status::Ok();
}

std::string PatchFileName(const std::string& serverFile, const std::string& fromSha256, const std::string& toSha256) {
  return std::string(formats::kPatchFilePrefix) + serverFile + "." + fromSha256.substr(0, 16) + "." + toSha256.substr(0, 16);
}

bool HasPatchFileShape(std::string_view name) {
  return platform::Narrow(platform::AsciiLowered(platform::Widen(name))).starts_with(formats::kPatchFilePrefix);
}

platform::Result<FilePatches> MakeFilePatches(const std::string& serverFile, const std::vector<FileVersion>& references,
                                              std::string_view target, const std::string& targetSha256) {
  FilePatches patches;
  std::set<std::string> done{targetSha256};
  for (const FileVersion& reference : references) {
    if (!done.insert(reference.sha256).second) continue;
    // A file too large for a patch travels whole, as every file did before patches.
    if (!reference.bytes) {
      ++patches.dropped;
      continue;
    }
    // A name longer than a file system's 255 bytes could not be stored: the whole file serves.
    if (PatchFileName(serverFile, reference.sha256, targetSha256).size() > 255) {
      ++patches.dropped;
      continue;
    }
    platform::Result<std::string> made = delta::MakePatch(*reference.bytes, target);
    if (!made.ok()) {
      // A file too large for a patch travels whole, as every file did before patches.
      if (made.kind() == platform::ErrorKind::PatchTooLarge) {
        ++patches.dropped;
        continue;
      }
      return platform::Error(made.kind(), "cannot make a patch of " + serverFile).CausedBy(made.error());
    }
    if (made->size() * 2 >= target.size()) {
      ++patches.dropped;
      continue;
    }
    MadePatch& patch = patches.kept.emplace_back();
    patch.line.serverFile = platform::Widen(serverFile);
    patch.line.fromSha256 = reference.sha256;
    patch.line.patchFile = platform::Widen(PatchFileName(serverFile, reference.sha256, targetSha256));
    patch.line.size = static_cast<std::int64_t>(made->size());
    patch.line.sha256 = verify::Sha256Hex(*made);
    patch.bytes = std::move(made).value();
  }
  return patches;
}

}  // namespace tools
