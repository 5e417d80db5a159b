#include "tools/file_patches.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <set>

#include "platform/device.h"
#include "platform/text.h"
#include "tools/file_copies.h"
#include "updater/resources/byte_size.h"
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
  // The first dash must leave exactly 64 characters, the length of a SHA-256 in hex. They are not
  // checked for being hex digits here; Newest compares them with the digest of the bytes.
  if (dash == std::string::npos || text.size() - dash - 1 != 64) return std::nullopt;
  KeptName kept;
  const auto [end, error] = std::from_chars(text.data(), text.data() + dash, kept.serial);
  // The number must fill everything before the dash: "12x-..." stops at the x and is refused, as
  // are an empty serial and one beyond 64 bits.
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
  // A listing that fails counts as no kept versions, not as an error.
  if (!entries.ok()) return names;
  for (const platform::FolderEntry& entry : *entries)
    if (std::optional<KeptName> kept = ReadKeptName(entry.name); kept && !entry.isFolder) names.push_back(*kept);
  // Compares numbers, not text, since as text "9-..." would sort above "10-...". Newest and Keep
  // both rely on this order.
  std::sort(names.begin(), names.end(), [](const KeptName& a, const KeptName& b) { return a.serial > b.serial; });
  return names;
}

std::u16string KeptPath(const std::string& serverFile, const std::u16string& name) {
  return u"\\" + platform::Widen(serverFile) + u"\\" + name;
}

}  // namespace

std::vector<FileVersion> KeptVersions::Newest(const std::string& serverFile, std::size_t count) const {
  std::vector<FileVersion> versions;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return versions;
  const platform::Device store(folder_);
  for (const KeptName& kept : KeptNames(store, serverFile)) {
    if (versions.size() == count) break;
    const std::u16string path = KeptPath(serverFile, kept.name);
    const platform::Result<std::int64_t> size = store.FileLength(path);
    if (!size.ok()) continue;
    versions.push_back({kept.sha256, *size, folder_, path});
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
  const std::u16string target = KeptPath(serverFile, platform::Widen(name));
  // The served file is replaced by a rename, never written in place: a second name of it
  // keeps the version at no cost, where both lie on one file system. Its digest is
  // checked wherever it is read; elsewhere it is copied, and checked on the way.
  if (platform::Status linked = LinkInPlace(from, source, store, target); !linked.ok()) {
    const platform::Result<FileCopy> copy = CopyInBlocks(from, source, store, target);
    if (!copy.ok()) return copy.error();
    if (copy->digest.sha256 != sha256) {
      // Not the published version: no patch may start from it.
      (void)store.DeleteFile(copy->path);
      return platform::Status::Ok();
    }
    if (platform::Status placed = PutInPlace(store, *copy, target); !placed.ok()) return placed;
  }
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
  // Adds 34 characters to the prefix and server file name: two dots and 16 digits of each digest.
  // The full digest of the old version is in the patch line.
  return std::string(formats::kPatchFilePrefix) + serverFile + "." + fromSha256.substr(0, 16) + "." + toSha256.substr(0, 16);
}

bool HasPatchFileShape(std::string_view name) {
  // Only the name is lowered, so this relies on kPatchFilePrefix being lower case.
  return platform::Narrow(platform::AsciiLowered(platform::Widen(name))).starts_with(formats::kPatchFilePrefix);
}

namespace {

// --- The trial -----------------------------------------------------------------------
//
// A patch is mostly the target's bytes that the reference does not hold, compressed.
// The trial takes 64 pieces of 16 KiB spread over the target and an index of the
// reference: the hash of 32 bytes at every 64th place (fewer on a reference larger than
// 64 MiB, so that the index stays within 10 MB). A piece's cell of 256 bytes in which a window of
// 32 bytes has a hash the index holds counts as found in the reference; the other
// cells, compressed as the patch would hold them (zstd's fastest level), estimate the
// patch. Where the reference is far smaller than the target, it is not read at all: at
// most its own size of the target can be found in it.

// Targets smaller than this get a patch made without a trial: making it is quick.
constexpr std::int64_t kTrialFrom = std::int64_t{1} << 20;
constexpr std::size_t kPieces = 64, kPieceBytes = 16 << 10;
constexpr std::size_t kWindow = 32;
constexpr std::size_t kLargestIndex = std::size_t{1} << 20;  // hashes, in 4 bytes each and 4 to sort
constexpr int kFilterBits = 24;
// Not made where the trial estimates at least this part of the target (in tenths): a
// patch is kept only under half, and the trial's fastest level compresses worse than
// the patch's.
constexpr std::int64_t kSkipFromTenths = 6;

const std::array<std::uint64_t, 256>& HashTable() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (std::uint64_t& v : t) {  // splitmix64
      x += 0x9e3779b97f4a7c15u;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

std::uint64_t Rotl(std::uint64_t v, unsigned by) { return (v << by) | (v >> ((64 - by) & 63)); }

// The hash of the window of kWindow bytes at `at`; Roll gives the next window's.
std::uint64_t WindowHash(const unsigned char* at) {
  const std::array<std::uint64_t, 256>& t = HashTable();
  std::uint64_t h = 0;
  for (std::size_t j = 0; j < kWindow; ++j) h = Rotl(h, 1) ^ t[at[j]];
  return h;
}
std::uint64_t Roll(std::uint64_t h, unsigned char out, unsigned char in) {
  const std::array<std::uint64_t, 256>& t = HashTable();
  return Rotl(h, 1) ^ Rotl(t[out], kWindow % 64) ^ t[in];
}

struct TargetSample {
  std::vector<std::string> pieces;
  std::int64_t bytes = 0;
};

platform::Result<TargetSample> SampleTarget(const PatchTarget& target) {
  TargetSample sample;
  const std::int64_t size = target.size;
  std::vector<std::int64_t> starts;
  for (std::size_t i = 0; i < kPieces; ++i)
    starts.push_back((size - static_cast<std::int64_t>(kPieceBytes)) * static_cast<std::int64_t>(i) /
                     static_cast<std::int64_t>(kPieces - 1));
  sample.pieces.resize(kPieces);
  std::int64_t at = 0;
  std::size_t next = 0;
  const platform::Status read = ReadInBlocks(*target.device, target.path, [&](std::string_view block) {
    const std::int64_t end = at + static_cast<std::int64_t>(block.size());
    for (std::size_t i = next; i < kPieces && starts[i] < end; ++i) {
      const std::int64_t pieceEnd = starts[i] + static_cast<std::int64_t>(kPieceBytes);
      const std::int64_t from = std::max(starts[i], at), to = std::min(pieceEnd, end);
      if (from < to)
        sample.pieces[i].append(block.substr(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
      if (pieceEnd <= end) next = i + 1;
    }
    at = end;
  });
  if (!read.ok()) return read.error();
  for (const std::string& piece : sample.pieces) sample.bytes += static_cast<std::int64_t>(piece.size());
  return sample;
}

// The hashes of the reference's windows at every `stride`th place: the high 32 bits of
// each, sorted (by radix: a comparison sort of a million took longer than reading the
// file), and a filter that turns most lookups away before a search.
class ReferenceIndex {
 public:
  explicit ReferenceIndex(std::size_t entries) { keys_.reserve(entries); }
  void Add(std::uint64_t h) { keys_.push_back(static_cast<std::uint32_t>(h >> 32)); }
  void Seal() {
    std::vector<std::uint32_t> other(keys_.size());
    for (int shift : {0, 16}) {
      std::vector<std::size_t> starts((1 << 16) + 1);
      for (std::uint32_t key : keys_) ++starts[((key >> shift) & 0xffff) + 1];
      for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
      for (std::uint32_t key : keys_) other[starts[(key >> shift) & 0xffff]++] = key;
      keys_.swap(other);
    }
    for (std::uint32_t key : keys_) {
      const std::uint32_t bit = key >> (32 - kFilterBits);
      filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }
  bool Holds(std::uint64_t h) const {
    const std::uint32_t key = static_cast<std::uint32_t>(h >> 32);
    const std::uint32_t bit = key >> (32 - kFilterBits);
    if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return false;
    return std::binary_search(keys_.begin(), keys_.end(), key);
  }

 private:
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>(std::size_t{1} << (kFilterBits - 6));
};

// The reference is not checked against its digest here: the trial only decides whether
// to make a patch, and making one checks it.
platform::Result<ReferenceIndex> IndexReference(const FileVersion& reference, std::size_t stride) {
  ReferenceIndex index(static_cast<std::size_t>(reference.size) / stride + 1);
  std::string carry;  // the start of a stride that the last block cut
  auto take = [&](const unsigned char* at) { index.Add(WindowHash(at)); };
  const platform::Device store(reference.root);
  const platform::Status read = ReadInBlocks(store, reference.path, [&](std::string_view block) {
    std::size_t pos = 0;
    if (!carry.empty()) {
      const std::size_t n = std::min(stride - carry.size(), block.size());
      carry.append(block.substr(0, n));
      pos = n;
      if (carry.size() < stride) return;
      take(reinterpret_cast<const unsigned char*>(carry.data()));
      carry.clear();
    }
    for (; pos + stride <= block.size(); pos += stride) take(reinterpret_cast<const unsigned char*>(block.data() + pos));
    carry.assign(block.substr(pos));
  });
  if (!read.ok()) return read.error();
  if (carry.size() >= kWindow) take(reinterpret_cast<const unsigned char*>(carry.data()));
  index.Seal();
  return index;
}

platform::Result<std::int64_t> Estimate(const FileVersion& reference, const PatchTarget& target,
                                        const TargetSample& sample) {
  // A reference far smaller than the target holds at most its size of it: not read.
  const bool farSmaller = reference.size * 4 < target.size;
  const std::size_t stride =
      std::max<std::size_t>(64, (static_cast<std::size_t>(reference.size) + kLargestIndex - 1) / kLargestIndex);
  const std::size_t cell = std::max<std::size_t>(256, 2 * stride);
  std::optional<ReferenceIndex> index;
  if (!farSmaller) {
    platform::Result<ReferenceIndex> made = IndexReference(reference, stride);
    if (!made.ok()) return made.error();
    index = std::move(made).value();
  }
  std::string missing;  // the cells not found in the reference
  std::int64_t found = 0;
  for (const std::string& piece : sample.pieces) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    for (std::size_t start = 0; start < piece.size(); start += cell) {
      const std::size_t end = std::min(piece.size(), start + cell);
      bool inReference = false;
      if (index && end - start >= kWindow) {
        std::uint64_t h = WindowHash(bytes + start);
        for (std::size_t p = start;; ++p) {
          if (index->Holds(h)) {
            inReference = true;
            break;
          }
          if (p + kWindow >= end) break;
          h = Roll(h, bytes[p], bytes[p + kWindow]);
        }
      }
      if (inReference) ++found;
      else missing.append(piece, start, end - start);
    }
  }
  std::string compressed(ZSTD_compressBound(missing.size()), '\0');
  const std::size_t packed = ZSTD_compress(compressed.data(), compressed.size(), missing.data(), missing.size(), 1);
  if (ZSTD_isError(packed)) return platform::Error(platform::ErrorKind::Io, "cannot compress a sample of a file");
  // A found cell costs a few bytes of the patch.
  const double part = (static_cast<double>(packed) + 4.0 * static_cast<double>(found)) / static_cast<double>(sample.bytes);
  double estimate = part * static_cast<double>(target.size);
  if (farSmaller) estimate *= 1.0 - static_cast<double>(reference.size) / static_cast<double>(target.size);
  return static_cast<std::int64_t>(estimate);
}

}  // namespace

platform::Result<std::int64_t> EstimatePatchSize(const FileVersion& reference, const PatchTarget& target) {
  if (target.size < static_cast<std::int64_t>(kPieces * kPieceBytes))
    return platform::Error(platform::ErrorKind::Usage, "the trial takes a target of at least 1 MiB");
  platform::Result<TargetSample> sample = SampleTarget(target);
  if (!sample.ok()) return sample.error();
  return Estimate(reference, target, *sample);
}

platform::Result<FilePatches> MakeFilePatches(const std::string& serverFile, const std::vector<FileVersion>& references,
                                              const PatchTarget& target, const PatchStep& step) {
  FilePatches patches;
  std::set<std::string> done{target.sha256};
  const std::int64_t span = static_cast<std::int64_t>(delta::kLargestSpan);
  std::optional<TargetSample> sample;
  std::optional<std::string> targetBytes;
  for (const FileVersion& reference : references) {
    if (!done.insert(reference.sha256).second) continue;
    // A file too large for a patch travels whole, as every file did before patches; so
    // does one whose patch name would be longer than a file system's 255 bytes.
    if (reference.size + target.size > span || PatchFileName(serverFile, reference.sha256, target.sha256).size() > 255) {
      ++patches.dropped;
      continue;
    }
    if (target.size >= kTrialFrom) {
      if (step) step("trying a patch from a version of " + HumanBytes(reference.size));
      if (!sample) {
        platform::Result<TargetSample> taken = SampleTarget(target);
        if (!taken.ok())
          return platform::Error(taken.kind(), "cannot read the new version of " + serverFile).CausedBy(taken.error());
        sample = std::move(taken).value();
      }
      const platform::Result<std::int64_t> estimate = Estimate(reference, target, *sample);
      if (!estimate.ok()) continue;  // a version that changed since it was kept gives none
      if (*estimate * 10 >= target.size * kSkipFromTenths) {
        ++patches.dropped;
        continue;
      }
    }
    const platform::Device store(reference.root);
    platform::Result<std::string> from = store.ReadFile(reference.path, span);
    if (!from.ok() || verify::Sha256Hex(*from) != reference.sha256) continue;
    if (!targetBytes) {
      platform::Result<std::string> bytes = target.device->ReadFile(target.path, span);
      if (!bytes.ok() || verify::Sha256Hex(*bytes) != target.sha256)
        return platform::Error(platform::ErrorKind::ReadFailed,
                               target.device->HostPath(target.path).string() + " changed while the publication read it");
      targetBytes = std::move(bytes).value();
    }
    if (step) step("making a patch from a version of " + HumanBytes(reference.size));
    platform::Result<std::string> made = delta::MakePatch(*from, *targetBytes);
    if (!made.ok()) {
      if (made.kind() == platform::ErrorKind::PatchTooLarge) {
        ++patches.dropped;
        continue;
      }
      return platform::Error(made.kind(), "cannot make a patch of " + serverFile).CausedBy(made.error());
    }
    if (made->size() * 2 >= targetBytes->size()) {
      ++patches.dropped;
      continue;
    }
    MadePatch& patch = patches.kept.emplace_back();
    patch.line.serverFile = platform::Widen(serverFile);
    patch.line.fromSha256 = reference.sha256;
    patch.line.patchFile = platform::Widen(PatchFileName(serverFile, reference.sha256, target.sha256));
    patch.line.size = static_cast<std::int64_t>(made->size());
    patch.line.sha256 = verify::Sha256Hex(*made);
    patch.bytes = std::move(made).value();
  }
  return patches;
}

platform::Result<std::optional<MadePatch>> MakeSamePatch(const std::string& serverFile, const PatchTarget& target) {
  const std::int64_t span = static_cast<std::int64_t>(delta::kLargestSpan);
  const std::string name = PatchFileName(serverFile, target.sha256, target.sha256);
  if (target.size * 2 > span || name.size() > 255) return std::optional<MadePatch>();
  platform::Result<std::string> bytes = target.device->ReadFile(target.path, span);
  if (!bytes.ok() || verify::Sha256Hex(*bytes) != target.sha256)
    return platform::Error(platform::ErrorKind::ReadFailed,
                           target.device->HostPath(target.path).string() + " changed while the publication read it");
  // The whole target is one match of its prefix: the fastest level finds it. The codec
  // drops a prefix that overlaps its input: the reference is a copy.
  const std::string reference = *bytes;
  platform::Result<std::string> made = delta::MakePatch(reference, *bytes, {1, true, delta::PatchFormat::Prefix});
  if (!made.ok()) {
    if (made.kind() == platform::ErrorKind::PatchTooLarge) return std::optional<MadePatch>();
    return platform::Error(made.kind(), "cannot make a patch of " + serverFile).CausedBy(made.error());
  }
  if (made->size() * 2 >= bytes->size()) return std::optional<MadePatch>();
  MadePatch patch;
  patch.line.serverFile = platform::Widen(serverFile);
  patch.line.fromSha256 = target.sha256;
  patch.line.patchFile = platform::Widen(name);
  patch.line.size = static_cast<std::int64_t>(made->size());
  patch.line.sha256 = verify::Sha256Hex(*made);
  patch.bytes = std::move(made).value();
  return std::optional<MadePatch>(std::move(patch));
}

}  // namespace tools
