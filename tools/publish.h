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
// Each publication is kept for a later rollback (kKeptPublications of them, beside the
// server folder, never inside it): its manifest, its layout and a second name of each of
// its files. A rollback republishes the files of a kept publication under a new serial
// and a version after the published one, with a patch from each file's bytes to
// themselves, so that a device still on that publication rebuilds what it holds.
//
// Every refusal comes before the folder serves anything new, and a refused publication
// leaves the folder as it was. A dry run takes every step but writes nothing: what it
// would write, in order, is in its summary.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "updater/formats/manifest.h"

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
  // Where a key set is published (key_sets.h), --secret-key is one of its release keys and
  // signs update.info.release.minisig, which clients that walk key sets read; update.info.minisig,
  // which today's clients read, is signed by `oldKey` during the transition (the key
  // their update.pub holds), else by the release key too.
  std::filesystem::path oldKey;
  bool newKey = false;              // update.info.minisig signed by another key than the last publication's, on purpose
  bool newVersionForm = false;      // a version of another form than the published one, on purpose
  bool dryRun = false;              // every step but the writing
  // A rollback: the kept publication of this version is published again under `version`;
  // `release` and `layout` stay empty, the kept ones serving.
  std::string rollbackTo;
  std::optional<int> expiresDays;
  // The share of the fleet the release is offered to (rollout.h); none phased: the whole
  // fleet at once.
  formats::Rollout rollout;
  bool newDraw = false;  // devices draw their places in the fleet again (the next round)
  // A halt or a resume (rollout.h): the served release published again as it is, not kept
  // again for a rollback.
  bool rolloutChangeOnly = false;
  // An installation image of the release, laid out as a device with the product in
  // `imageFolder`; empty: none.
  std::filesystem::path image;
  std::string imageFolder;
  // Hears a release file's name and how many of its bytes were read, after each block;
  // for tests that change a file while it is read.
  std::function<void(const std::string& releaseName, std::int64_t read)> whileReading;
  // Hears a line for each file whose step has lasted `slowAfter` ("big.dat (67.1 MB):
  // trying a patch from 1 earlier version"), once, from a thread of its own while the
  // step goes on; none: nothing is told.
  std::function<void(const std::string& line)> onSlowStep;
  std::chrono::milliseconds slowAfter{1000};
};

enum class FileChange { New, Changed, Kept };

// A file of the publication against the last one.
struct PublishedFileChange {
  std::string serverName;
  FileChange change = FileChange::New;
  std::string oldVersion, newVersion;  // empty where the file has none (a stand-in's server file)
  std::optional<std::int64_t> oldBytes;  // as the last publication lists or serves it
  std::int64_t newBytes = 0;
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
  // Patches left out, a whole file serving as well: made and found not smaller than half
  // their file, or found so by a quick trial before any was made.
  std::size_t patchesWritten = 0, patchesDropped = 0, patchesCarried = 0;
  bool imageWritten = false;
  bool dryRun = false;
  std::vector<PublishedFileChange> files;        // by server name
  std::vector<formats::FilePatch> patchesMade;  // this publication's own
  std::vector<std::string> unlistedFiles;        // release files that the layout does not list
  // What the publication wrote, in order, a line each; in a dry run, what it would write.
  std::vector<std::string> writes;
  // A dry run's refusals that left the rest to be taken (another key, a version devices
  // would not take, another product's manifest): the publication would be refused.
  // Any other refusal ends a dry run as it ends a publication.
  std::vector<std::string> refusals;
  // A rollback's: what a device still on the publication rolled back to downloads.
  std::string rolledBackTo;
  std::uint64_t rolledBackDownloadBytes = 0;
  std::size_t rolledBackDownloadFiles = 0;
  bool kept = false;  // kept for a later rollback
};

// How many publications of a product are kept for a rollback. Their files are second
// names of the served ones where the server root lies on one file system: they cost the
// disk of the file versions that no later publication serves, at most this many times
// the release; elsewhere each is a copy of its release.
inline constexpr std::size_t kKeptPublications = 5;

// How long the files of an earlier publication stay served under their immutable names:
// those of the last kKeptPublications publications stay, and so do those of every
// publication of this last while, so that a device holding an older manifest (from a
// cache, or checked before a burst of publications) still finds each file it names. Of
// such a publication only its manifest is kept beside the server folder.
inline constexpr std::chrono::seconds kImmutableGrace{24 * 60 * 60};

// Where the publications of `product` are kept, each in a folder named by its serial:
// under the folder of kept versions, by a name that no server file may have.
std::filesystem::path KeptPublicationsFolder(const std::filesystem::path& serverRoot, const std::string& product);

platform::Result<Publication> Publish(const PublishOptions& options);

// What a person reads of a publication: warnings for standard error, the report for
// standard output, a line each.
struct PublicationReport {
  std::vector<std::string> warnings;
  std::vector<std::string> lines;
};
PublicationReport Report(const PublishOptions& options, const Publication& publication);

}  // namespace tools
