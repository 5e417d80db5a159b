// A publication: a product's folder on the update server written from its release
// files and layout, in named steps (publish.cpp):
//
//   1. read the inputs: the options, the key, the layout and the names it gives, the
//      publication this one follows;
//   2. read the release: each file once, in blocks, its size and digest taken while it
//      is copied beside its place in the server folder;
//   3. compare with the previous publication: each file new, changed or kept, and
//      its version; the version order devices need;
//   4. make patches to each changed file from the versions devices may hold;
//   5. sign: the manifest and its signature;
//   6. write the folder: the copies and patches in place, the replaced versions kept,
//      the manifest and its signature last; the image, when one is asked for;
//   7. summarise: what changed and what a device downloads.
//
// Every refusal comes before the folder serves anything new, and a refused publication
// leaves the folder as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tools {

struct PublishOptions {
  std::filesystem::path release;  // the folder of release files
  std::filesystem::path layout;   // the release layout (release_layout.h)
  std::string product;
  std::string version;
  std::filesystem::path serverRoot;  // the folder the update server serves
  // The last published update.info, for a publication into a fresh folder; empty: the
  // folder's own.
  std::filesystem::path previous;
  std::filesystem::path secretKey;  // signs update.info; empty: unsigned
  bool dropSignature = false;       // a signed product published unsigned all the same
  std::optional<int> expiresDays;
  // An installation image of the release, laid out as a device with the product in
  // `imageFolder`; empty: none.
  std::filesystem::path image;
  std::string imageFolder;
  // Hears a release file's name and how many of its bytes were read, after each block;
  // for tests that change a file while it is read.
  std::function<void(const std::string& releaseName, std::int64_t read)> whileReading;
};

// What a publication did.
struct Publication {
  std::filesystem::path folder;  // the product's server folder
  std::uint64_t serial = 0;
  bool isSigned = false;
  bool earlierSignatureRemoved = false;  // an unsigned publication over a signed one
  bool followsAPublication = false;      // an earlier manifest was found or given
  std::string previousVersion;           // the highest version published before; empty: none
  std::size_t newFiles = 0, changedFiles = 0, keptFiles = 0;
  // What a device on the previous publication downloads: patches where it has one.
  std::uint64_t downloadBytes = 0;
  std::size_t downloadFiles = 0;
  std::size_t patchesWritten = 0, patchesDropped = 0, patchesCarried = 0;
  bool imageWritten = false;
};

platform::Result<Publication> Publish(const PublishOptions& options);

// What a person reads of a publication: warnings for standard error, the report for
// standard output, a line each.
struct PublicationReport {
  std::vector<std::string> warnings;
  std::vector<std::string> lines;
};
PublicationReport Report(const PublishOptions& options, const Publication& publication);

}  // namespace tools
