// "staged.digests" in the client's folder: what each staged file held when the client
// staged it, so that copy.exe puts in place only that content. A staged file waits in
// "\windows\temp", which more than the client can write; its record here does not.
// Four lines per record, each ended by a single LF: "SIZE SHA256", the staged file's
// name, the folder it belongs in, and the version.info that records it as installed.
// SHA256 is the lower-case hex digest the file was verified against, or "-" where
// none was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace formats {

struct StagedDigest {
  std::u16string name;    // as in the post-reset copy list
  std::u16string folder;  // as in the post-reset copy list
  std::int64_t size = 0;
  std::string sha256;  // empty: no digest was verified
  // The installed-versions record that names the file as installed since it was
  // staged; empty when not known.
  std::u16string versionFile;
  bool operator==(const StagedDigest&) const = default;
};

// Records that do not read as the format says are skipped: a record missing here is
// never taken as a match.
std::vector<StagedDigest> ParseStagedDigests(std::string_view bytes);
std::string FormatStagedDigests(const std::vector<StagedDigest>& records);

// The records by their staged file and target, compared as the device compares paths.
class StagedDigestIndex {
 public:
  explicit StagedDigestIndex(std::vector<StagedDigest> records);
  const StagedDigest* Find(std::u16string_view name, std::u16string_view folder) const;

 private:
  static std::u16string Key(std::u16string_view name, std::u16string_view folder);
  std::unordered_map<std::u16string, StagedDigest> byKey_;
};

}  // namespace formats
