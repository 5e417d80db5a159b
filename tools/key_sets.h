// The publisher's key sets: keys made several at a time, a new set made after the one
// devices hold, each signature added on the machine that holds its key, and the set
// published once both thresholds are met, where devices walk the chain:
//
//   SERVER_ROOT/auto_update/key_sets/N/update.keys
//   SERVER_ROOT/auto_update/key_sets/N/KEYID.minisig     one a key
//
// A set being made lives in a folder of its own (update.keys and its signatures), the
// same layout, so that it can travel from one key's machine to the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "updater/verify/key_set.h"

namespace tools {

// Where the server root's key sets are, one folder a version.
std::filesystem::path KeySetsFolder(const std::filesystem::path& serverRoot);

// The newest set published under the server root; none where none is.
platform::Result<std::optional<verify::KeySet>> NewestPublishedKeySet(const std::filesystem::path& serverRoot);

// A set or a public key file (read as version 1).
platform::Result<verify::KeySet> ReadKeyAnchor(const std::filesystem::path& path);

// Writes a new file readable by `mode`, never over an existing one.
platform::Status WriteNewFile(const std::filesystem::path& path, const std::string& text, unsigned mode);

// NAME.key (readable by its owner only) and NAME.pub in `folder` for each name; a line
// for each key made.
platform::Result<std::vector<std::string>> GenerateKeys(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& names);

struct NewKeySet {
  std::filesystem::path previous;  // the set devices hold now, or update.pub
  std::uint32_t threshold = 0;
  std::vector<std::filesystem::path> roots, releases;  // public key files
  std::filesystem::path folder;   // where update.keys is written; new or empty
};
// The set's version (the previous one's + 1) once written.
platform::Result<verify::KeySet> MakeKeySet(const NewKeySet& options);

// Adds the signature of the key in `secretKey` to the set in `folder`: FOLDER/KEYID.minisig.
// A line saying which key signed and what it counts for.
platform::Result<std::string> SignKeySetFolder(const std::filesystem::path& folder, const std::filesystem::path& secretKey,
                                              std::int64_t now);

// Copies the set in `folder` to the server root once the chain rule lets it follow the
// newest published set (or, where none is published, `previous`: update.pub); the
// signatures first, update.keys last. A line saying what was published.
platform::Result<std::string> PublishKeySet(const std::filesystem::path& folder, const std::filesystem::path& serverRoot,
                                            const std::filesystem::path& previous);

}  // namespace tools
