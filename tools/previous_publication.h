// The last publication of a product, which a new one builds on: the version of each
// file, the size and digest of each server file, its serial and whether it was signed.
// It comes from the server folder's own update.info, or from a copy of the live
// manifest when the folder is a fresh one (a CI job that uploads what it writes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "updater/formats/manifest.h"

namespace tools {

struct PublishedFile {
  std::string version;  // as devices read it, lower-cased
  std::optional<std::int64_t> size;
  std::string sha256;  // empty when the manifest lists no digest of the file
};

struct PreviousPublication {
  std::string source;  // the manifest's path, for messages; empty when there is none
  std::map<std::string, PublishedFile> files;  // by lower-case server file name
  // Its patch lines: a file published again unchanged keeps the patches to it.
  std::vector<formats::FilePatch> patches;
  std::optional<std::uint64_t> serial;
  bool isSigned = false;  // an update.info.minisig came with the manifest
  // The highest version of any entry in the order devices use; empty without entries.
  std::string highestVersion;
  // The products its <product> lines name, lower-cased; empty in a manifest from before
  // they were written.
  std::vector<std::string> products;
  // Its rollout lines (rollout.h): the round of the draw carries over to the next.
  formats::RolloutLines rollout;
};

// Reads a manifest's bytes; `source` names it in messages.
PreviousPublication ReadPreviousPublication(std::string_view manifest, std::string source);

// Fine, or a Usage error saying why devices holding the published version would not take
// a release of `version`. A release that changes files must order after it; the same
// release published again may keep its version.
platform::Status CheckVersionOrder(const std::string& version, const std::string& published, bool changesFiles);

// Fine, or a Usage error naming the versions that `version` would shut out where it
// changes the form of the published one: devices compare versions character by
// character as unsigned values, so v1.1 after 1.00 comes after every later 1.xx, and
// each of those would be refused as coming before it. The form of a version is the kind
// of each character (a digit, a letter, anything else); only where the first character
// that differs changes its kind is the form another.
platform::Status CheckVersionForm(const std::string& version, const std::string& published);

// The name under which clients ask the server for a file: theirs is lower case.
std::string ServerFileName(std::string_view releaseName);

}  // namespace tools
