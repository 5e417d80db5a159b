// The update manifest "update.info": the server's list of a product's newest files,
// their groups, the lowest client version it needs and whether installation waits
// for the next soft reset.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/formats/records.h"
#include "updater/formats/rollout.h"

namespace formats {

// A SHA-256 as its 32 bytes: a manifest of many files keeps each digest in place, not
// as a string of its digits.
struct Sha256Digest {
  std::array<std::uint8_t, 32> bytes{};

  // 64 hex digits of either case; nothing for any other text.
  static std::optional<Sha256Digest> FromHex(std::string_view hex);
  std::string Hex() const;  // 64 lower-case hex digits, as manifests write them
  bool operator==(const Sha256Digest&) const = default;
};

// A "<sha256>SERVERFILE SIZE HEX" line: the size and digest of a file as the client
// requests it from the server.
struct FileDigest {
  // Lower-cased, as the entries' names are; its bytes as the manifest gives them, one a
  // unit of the entries' names (most names then fit the string itself).
  std::string serverFile;
  std::int64_t size = 0;
  Sha256Digest sha256;
};

// A "<patch>SERVERFILE FROM-SHA256 PATCHFILE SIZE SHA256" line: the server file PATCHFILE,
// of SIZE bytes and that SHA-256, rebuilds the listed version of SERVERFILE from the
// version whose SHA-256 is FROM-SHA256. A client that does not use patches ignores the
// line and downloads the whole file.
struct FilePatch {
  std::u16string serverFile;  // lower-cased, as the digests' names are
  std::string fromSha256;     // 64 lower-case hex digits
  std::u16string patchFile;   // lower-cased; a plain name in the product's server folder
  std::int64_t size = 0;
  std::string sha256;         // of the patch's bytes, 64 lower-case hex digits
};

// Every patch file's name begins so. The publisher gives no product file a name of this
// shape, so that a patch never takes the place of a file that a client asks for whole.
inline constexpr std::string_view kPatchFilePrefix = "update.patch.";

struct ManifestContent {
  CFileList bin;
  CDepFileList cfg;
  CDepFileList usr;
  CCvrFileList cvr;
  CGroupList groups;
  std::optional<std::u16string> serverVersion;  // the last "ver" line, if any
  bool postResetCopy = false;
  // The server answered with a web page; the lists hold what came before that line.
  bool webPage = false;
  // What a signed manifest adds; a client of the original format ignores these lines.
  // Each line's text is kept as written, every occurrence of it: whoever trusts the
  // manifest decides what a missing, repeated or unreadable one means.
  std::vector<FileDigest> digests;
  std::vector<std::u16string> serials;   // "<serial>N"
  std::vector<std::u16string> expiries;  // "<expires>YYYY-MM-DDThh:mm:ssZ"
  std::vector<std::u16string> products;  // "<product>SERVERFOLDER": the product it was published for
  // Patches, in the order listed; a line of any other shape is dropped.
  std::vector<FilePatch> patches;
  // A "<by-hash>update.by-hash/" line: every file and patch listed with a digest is
  // also served as update.by-hash/<its SHA-256 in hex>, a name never rewritten.
  bool immutableNames = false;
  // The share of the fleet the release is offered to (rollout.h), as written.
  RolloutLines rollout;
};

ManifestContent ParseManifestText(std::string_view bytes);

// Whether the manifest's bytes, trusted or not, have a "<release-signature>" line: its
// publisher also signs it with a release key of a published key set, in a file of its
// own beside it, which a client asks for only then. Read before the manifest is trusted,
// it decides no more than whether that file is asked for.
bool AnnouncesReleaseSignature(std::string_view bytes);

// The server file that serves the bytes of this SHA-256 under their immutable name:
// "update.by-hash/<hex>".
std::u16string ImmutableName(std::string_view sha256);

// A manifest as a publisher writes it, line for line in this order. Text is kept as
// the bytes it becomes.
struct ManifestEntryLine {
  FileKind kind = kindBin;
  std::string path;  // the device path: folder and name
  std::string version;
  std::string serverFile;  // "cvr" only: the server file that gives its size
  std::vector<std::pair<std::string, std::string>> needs;  // name and version of each file it needs
};
struct ManifestGroupLine {
  FileKind kind = kindBin;  // the kind of entries the group holds
  std::string label;
};
struct ManifestDraft {
  std::string clientVersion;
  bool postResetCopy = false;
  std::vector<ManifestGroupLine> groups;
  std::vector<ManifestEntryLine> entries;
  std::vector<FileDigest> digests;
  std::vector<FilePatch> patches;
  bool immutableNames = false;  // the "<by-hash>" line
  bool releaseSigned = false;   // the "<release-signature>" line
  std::uint64_t serial = 0;
  std::string product;
  std::optional<std::time_t> expires;
  Rollout rollout;  // none phased: offered to the whole fleet at once
};

std::string FormatManifestText(const ManifestDraft& manifest);

// The kind of a group as a publisher's layout names it: bin, db, user, int.
std::optional<FileKind> GroupKindNamed(std::string_view name);
// The kind of an entry by its tag: bin, cfg, usr, cvr.
std::optional<FileKind> EntryKindNamed(std::string_view tag);

}  // namespace formats
