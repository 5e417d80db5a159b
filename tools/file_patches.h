// Patches for a publication: from each of the last versions of a changed file that
// devices may hold to the one being published, and the older versions kept to make them.
//
// The versions live beside the server folder, never inside it: a client asks the
// product's folder for product files by name, and an old version must never be what it
// gets. The newest old version is the file the server folder holds until this
// publication replaces it; the ones before it are kept in a folder of their own, one
// file each: <folder>/<server file>/<serial>-<sha256>, the serial being that of the
// publication that replaced it, so that a larger serial is a newer version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/formats/manifest.h"

namespace tools {

// How many of a file's earlier versions get a patch to its new one.
inline constexpr std::size_t kPatchesPerFile = 3;

// A version of a file that a patch may start from: where it lies, never read before a
// patch from it is made.
struct FileVersion {
  std::string sha256;
  std::int64_t size = 0;
  std::filesystem::path root;  // the device it lies on
  std::u16string path;
};

class KeptVersions {
 public:
  explicit KeptVersions(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Up to `count` kept versions of a server file, newest first, none of them read.
  std::vector<FileVersion> Newest(const std::string& serverFile, std::size_t count) const;
  // Keeps the file `source` of `from`, whose digest is `sha256`, as the version that the
  // publication `serial` replaced, copying it in blocks, and forgets all but the newest
  // `keep` versions of the file.
  platform::Status Keep(const std::string& serverFile, std::uint64_t serial, const platform::Device& from,
                        std::u16string_view source, const std::string& sha256, std::size_t keep) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The name of the patch from one version of a server file to another: it has the shape
// no product file may have (kPatchFilePrefix), and the same versions give the same name.
std::string PatchFileName(const std::string& serverFile, const std::string& fromSha256, const std::string& toSha256);

// Whether a release file's name has a patch's shape, ignoring ASCII case as clients do.
bool HasPatchFileShape(std::string_view name);

struct MadePatch {
  formats::FilePatch line;
  std::string bytes;
};

struct FilePatches {
  std::vector<MadePatch> kept;
  // Not smaller than half the new file, made or found so by a trial: the whole file
  // serves as well.
  std::size_t dropped = 0;
};

// The new version of a file, which patches rebuild.
struct PatchTarget {
  const platform::Device* device;
  std::u16string path;
  std::int64_t size = 0;
  std::string sha256;
};

// Hears what is being done to the file, before each long part of it.
using PatchStep = std::function<void(const std::string& what)>;

// A patch from each of `references` to `target`. A reference that is the target itself
// or one already given gets none. One whose bytes no longer have its digest is passed
// over: a patch from it would rebuild the wrong file. Both versions are held in memory
// while a patch is made, so a pair larger than a patch may span (delta::kLargestSpan)
// gets none; and where the target is large, a quick trial first estimates the patch
// from a sample of the target and an index of the reference (a hash for each 64 bytes),
// and a patch that would not be smaller than half the target is not made.
platform::Result<FilePatches> MakeFilePatches(const std::string& serverFile, const std::vector<FileVersion>& references,
                                              const PatchTarget& target, const PatchStep& step = {});

// A patch from the target to itself, for a device that holds its bytes under an older
// version than the manifest lists (a rolled-back release): it rebuilds what the device
// holds from a few bytes. None where the file is too large for a patch or the patch would
// not be smaller than half of it.
platform::Result<std::optional<MadePatch>> MakeSamePatch(const std::string& serverFile, const PatchTarget& target);

// What the trial estimates a patch from `reference` to `target` to hold, in bytes; for
// the benchmark and the tests.
platform::Result<std::int64_t> EstimatePatchSize(const FileVersion& reference, const PatchTarget& target);

}  // namespace tools
