#include "tools/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/device.h"
#include "platform/file_io.h"
#include "platform/text.h"
#include "tools/file_copies.h"
#include "tools/file_patches.h"
#include "tools/previous_publication.h"
#include "tools/release_layout.h"
#include "tools/rollout.h"
#include "updater/delta/patch.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/manifest.h"
#include "updater/formats/reserved_names.h"
#include "updater/resources/byte_size.h"
#include "updater/verify/digest.h"
#include "tools/key_sets.h"
#include "updater/verify/key_set.h"
#include "updater/verify/keys.h"
#include "updater/verify/serial.h"
#include "updater/verify/signature.h"

namespace fs = std::filesystem;

namespace tools {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {

// The largest secret key file: a minisign key is a few hundred bytes.
constexpr std::int64_t kLargestKeyFile = std::int64_t{64} << 10;

std::string CountText(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

Error Refusal(std::string message) { return Error(ErrorKind::Usage, std::move(message)); }

std::u16string InFolder(const std::string& name) { return u"\\" + platform::Widen(name); }

// The files of a folder by their lower-case names, each with every spelling it has there.
std::map<std::string, std::vector<fs::path>> SpellingsIn(const fs::path& folder) {
  std::map<std::string, std::vector<fs::path>> spellings;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) spellings[ServerFileName(entry.path().filename().string())].push_back(entry.path());
  return spellings;
}

// Gives each file the name clients ask for: an earlier spelling is renamed, so that the
// name never serves nothing, and further spellings go.
bool RenameToServerName(const fs::path& folder, const std::string& serverName, const std::vector<fs::path>& spellings) {
  std::error_code ec;
  bool present = fs::exists(folder / serverName, ec);
  for (const fs::path& spelling : spellings) {
    if (spelling.filename() == serverName) continue;
    if (!present) fs::rename(spelling, folder / serverName, ec);
    else fs::remove(spelling, ec);
    if (ec) return false;
    present = true;
  }
  return true;
}

// Why a release file cannot be published, from why it could not be read.
Error ReleaseFileRefusal(const std::string& name, const fs::path& host, const Error& cause) {
  if (cause.kind() == ErrorKind::OutsideDevice)
    return Error(ErrorKind::OutsideDevice, "the release file " + host.string() +
                                               " is a link that leads out of the release folder or nowhere; the "
                                               "publisher follows only links that stay inside the release folder");
  return Error(cause.kind(), "the release file " + name + " cannot be published").CausedBy(cause);
}

enum class Change { New, Changed, Kept };

struct ReleaseFile {
  std::string releaseName;
  FileDigest digest;
  std::optional<FileCopy> copy;  // beside its place in the server folder, until put there
  Change change = Change::New;
  bool downloaded = false;  // an entry's own file, not only a size stand-in
};

// A version that the server folder serves and this publication replaces: kept for
// later patches.
struct Replaced {
  std::string serverName;
  std::string sha256;
};

struct StagedPatch {
  formats::FilePatch line;
  std::optional<FileCopy> copy;
};

// A publication kept for a rollback: its folder, and its manifest as read.
struct KeptPublication {
  fs::path folder;
  std::string version;
  std::uint64_t serial = 0;
  PreviousPublication manifest;
};

// The kept publications of a product, newest first; a folder without its version file
// was not kept whole.
std::vector<KeptPublication> KeptPublications(const fs::path& folder, bool readManifests) {
  std::vector<KeptPublication> kept;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t serial = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), serial);
    if (error != std::errc() || end != name.data() + name.size() || !entry.is_directory(ec)) continue;
    const Result<std::string> version = ReadNamedFile(entry.path() / "version", 64);
    if (!version.ok()) continue;
    KeptPublication& one = kept.emplace_back();
    one.folder = entry.path();
    one.version = *version;
    one.serial = serial;
    if (!readManifests) continue;
    const Result<std::string> manifest = ReadNamedFile(entry.path() / "update.info", platform::kDefaultReadCap);
    if (manifest.ok()) one.manifest = ReadPreviousPublication(*manifest, (entry.path() / "update.info").string());
  }
  std::sort(kept.begin(), kept.end(), [](const KeptPublication& a, const KeptPublication& b) { return a.serial > b.serial; });
  return kept;
}

// When the kept publication in `folder` was made: the time its serial, the folder's
// name, names; none for a folder of another name.
std::optional<std::time_t> PublicationTime(const fs::path& folder) {
  const std::string name = folder.filename().string();
  std::uint64_t serial = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), serial);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return verify::SerialTime(serial);
}

// The newest kept publication of `version`, or a refusal naming those kept.
Result<KeptPublication> FindKeptPublication(const PublishOptions& o) {
  if (!o.release.empty() || !o.layout.empty())
    return Refusal("a rollback publishes the release and layout it kept: --release and --layout are not taken");
  if (o.serverRoot.empty() || o.product.empty() || o.version.empty())
    return Refusal("rollback needs --server-root, --product, --to and --version (see --help)");
  if (Status name = CheckPlainName(o.product, "the product"); !name.ok()) return name.error();
  const fs::path folder = KeptPublicationsFolder(o.serverRoot, o.product);
  std::vector<KeptPublication> kept = KeptPublications(folder, true);
  for (KeptPublication& one : kept)
    if (one.version == o.rollbackTo) return std::move(one);
  std::string versions;
  for (const KeptPublication& one : kept) versions += (versions.empty() ? "" : ", ") + one.version;
  return Refusal("no publication of " + o.product + " " + o.rollbackTo + " is kept in " + folder.string() + ": " +
                 (versions.empty() ? std::string("none is kept there")
                                   : "the kept ones are " + versions + " (the last " +
                                         std::to_string(kKeptPublications) + " publications are kept)"));
}

// Tells of a step that lasts: a thread of its own waits for the step to end, and tells
// its line once when it lasts `after`.
class SlowSteps {
 public:
  SlowSteps(std::function<void(const std::string&)> hear, std::chrono::milliseconds after)
      : hear_(std::move(hear)), after_(after) {
    if (hear_) thread_ = std::thread([this] { Watch(); });
  }
  SlowSteps(const SlowSteps&) = delete;
  SlowSteps& operator=(const SlowSteps&) = delete;
  ~SlowSteps() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  // The step now under way, replacing the one before.
  void Begin(std::string line) {
    if (!hear_) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      line_ = std::move(line);
      began_ = std::chrono::steady_clock::now();
      ++step_;
    }
    changed_.notify_one();
  }
  void End() { Begin({}); }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t told = 0;  // the last step told of
    while (!stop_) {
      const std::uint64_t step = step_;
      if (line_.empty() || told == step) {
        changed_.wait(lock, [&] { return stop_ || step_ != step; });
        continue;
      }
      if (changed_.wait_until(lock, began_ + after_, [&] { return stop_ || step_ != step; })) continue;
      told = step;
      const std::string line = line_;
      lock.unlock();
      hear_(line);
      lock.lock();
    }
  }

  std::function<void(const std::string&)> hear_;
  std::chrono::milliseconds after_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string line_;
  std::chrono::steady_clock::time_point began_;
  std::uint64_t step_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// One publication, step by step. What it copied into the server folder and did not put
// in place goes when it ends, and so do the folders it made and left empty.
class PublicationRun {
 public:
  PublicationRun(const PublishOptions& options, const KeptPublication* rollback)
      : o_(options), rollback_(rollback), slow_(options.onSlowStep, options.slowAfter) {
    summary_.dryRun = options.dryRun;
  }
  PublicationRun(const PublicationRun&) = delete;
  PublicationRun& operator=(const PublicationRun&) = delete;
  ~PublicationRun();

  Status ReadInputs();
  Status ReadRelease();
  Status CompareWithPrevious();
  Status MakePatches();
  Status Sign();
  Status WriteFolder();
  Status WriteImage();
  Publication Summary() const { return summary_; }

 private:
  Status CheckOptions() const;
  Status ReadKey();
  Status ReadLayout();
  Status CheckNames();
  Status ReadPrevious();
  Status CheckSigningKeys();
  Status CheckKeyIsTheLastOne() const;
  Status MakeFolder();
  // The size and digest of what the folder serves under a server name, in any spelling.
  const std::optional<FileDigest>& Served(const std::string& serverName);
  bool Unchanged(const std::string& serverName, const FileDigest& digest);
  Status PatchesTo(const std::string& name, const ReleaseFile& file);
  Status StagePatch(MadePatch patch);
  Status WriteFiles();
  struct ImmutableSource {
    std::string sha256;
    std::u16string path;  // the file that holds the bytes now
    std::string name;     // the plain name that serves them
  };
  std::vector<ImmutableSource> ImmutableSources() const;
  Status WriteImmutableNames(const std::vector<ImmutableSource>& sources);
  Status WriteSignatureCopy();
  Status RemoveBeyondGrace();
  Status KeepPublication();
  Status SamePatches();
  bool Writes(std::string what);
  Status Refused(Status refusal);
  void Discard(std::optional<FileCopy>& copy) const;

  const PublishOptions& o_;
  const KeptPublication* rollback_;  // the publication republished; none: not a rollback
  std::optional<verify::SecretKey> secretKey_;
  std::optional<verify::SecretKey> oldKey_;  // signs update.info.minisig during a transition
  std::optional<verify::KeySet> keySet_;     // the newest published; none: devices hold update.pub alone
  std::string layoutText_;
  ReleaseLayout layout_;
  fs::path folder_;  // the product's server folder
  PreviousPublication previous_;
  fs::path previousSignature_;
  std::map<std::string, std::vector<fs::path>> spellings_;
  std::map<std::string, std::optional<FileDigest>> served_;
  std::map<std::string, ReleaseFile> files_;    // by server name
  std::map<std::string, std::string> versions_;  // by release name
  std::optional<platform::Device> server_;
  std::optional<platform::Device> release_;
  SlowSteps slow_;
  std::vector<fs::path> madeFolders_;  // made by this run, deepest last
  bool finished_ = false;
  std::vector<Replaced> replaced_;
  std::vector<StagedPatch> patches_;
  std::vector<formats::FilePatch> patchLines_;
  std::string manifest_;
  std::optional<std::string> signature_;
  std::optional<std::string> releaseSignature_;
  Publication summary_;
};

PublicationRun::~PublicationRun() {
  for (auto& [name, file] : files_) Discard(file.copy);
  for (StagedPatch& patch : patches_) Discard(patch.copy);
  if (finished_) return;
  std::error_code ec;
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) fs::remove(*it, ec);  // only when empty
}

void PublicationRun::Discard(std::optional<FileCopy>& copy) const {
  if (copy && server_) (void)server_->DeleteFile(copy->path);
  copy.reset();
}

// --- 1. The inputs -------------------------------------------------------------------

Status PublicationRun::ReadInputs() {
  if (Status checked = CheckOptions(); !checked.ok()) return checked;
  if (Status key = ReadKey(); !key.ok()) return key;
  if (Status layout = ReadLayout(); !layout.ok()) return layout;
  if (Status names = CheckNames(); !names.ok()) return names;
  return ReadPrevious();
}

Status PublicationRun::CheckOptions() const {
  if (o_.release.empty() || o_.layout.empty() || o_.product.empty() || o_.version.empty() || o_.serverRoot.empty())
    return Refusal("--release, --layout, --product, --version and --server-root are needed (see --help)");
  if (Status name = CheckPlainName(o_.product, "the product"); !name.ok()) return name;
  if (platform::AsciiLowered(platform::Widen(o_.product)) == u"key_sets")
    return Refusal("the product may not be named key_sets: that folder holds the server's key sets");
  if (Status version = CheckVersion(o_.version); !version.ok()) return version;
  if (!o_.image.empty() && o_.imageFolder.empty())
    return Refusal("--image needs --folder, the product's folder on the device");
  if (o_.dropSignature && !o_.secretKey.empty()) return Refusal("--drop-signature and --secret-key exclude each other");
  if (o_.expiresDays && (*o_.expiresDays <= 0 || *o_.expiresDays > 36500))
    return Refusal("--expires takes a number of days from 1 to 36500, not \"" + std::to_string(*o_.expiresDays) + "\"");
  return Status::Ok();
}

Status PublicationRun::ReadKey() {
  if (!o_.oldKey.empty() && o_.secretKey.empty())
    return Refusal("--old-key signs beside the release key of --secret-key: give both (see --help)");
  for (const auto& [path, option, into] : {std::tuple{&o_.secretKey, "--secret-key", &secretKey_},
                                           std::tuple{&o_.oldKey, "--old-key", &oldKey_}}) {
    if (path->empty()) continue;
    const Result<std::string> text = ReadNamedFile(*path, kLargestKeyFile);
    if (!text.ok()) return Error(text.kind(), "cannot read the secret key " + text.error().message());
    Result<verify::SecretKey> key = verify::ParseSecretKeyFile(*text);
    if (!key.ok() && verify::ParsePublicKeyFile(*text).ok())
      return Refusal(path->string() + " holds a public key, not a secret key: " + option +
                     " takes the secret key file, the one keygen wrote with --secret-key");
    if (!key.ok()) return Error(key.kind(), path->string() + ": " + key.error().message());
    *into = std::move(key).value();
  }
  return Status::Ok();
}

Status PublicationRun::ReadLayout() {
  const Result<std::string> text = ReadNamedFile(o_.layout, platform::kDefaultReadCap);
  if (!text.ok()) return Error(text.kind(), "cannot read the layout " + text.error().message());
  layoutText_ = *text;
  Result<ReleaseLayout> parsed = ParseReleaseLayout(*text);
  if (!parsed.ok()) return Error(parsed.kind(), o_.layout.string() + ": " + parsed.error().message());
  layout_ = std::move(parsed).value();
  return Status::Ok();
}

// The release files the layout names, each once by the name clients ask for, and the
// names that no device could take.
Status PublicationRun::CheckNames() {
  std::set<std::string> listed;
  for (const LayoutEntry& entry : layout_.entries) listed.insert(entry.name);
  for (const LayoutEntry& entry : layout_.entries) {
    for (const std::string& name : {entry.name, entry.serverFile}) {
      if (formats::IsReservedFileName(platform::Widen(name)))
        return Refusal("the file \"" + name + "\" has a name that the client itself uses for its own files (" +
                       formats::ReservedNamesText() + ", and its temporary files)");
      if (HasPatchFileShape(name))
        return Refusal("the file \"" + name + "\" has a name that begins as the names of patches do (" +
                       std::string(formats::kPatchFilePrefix) + "...); patches share the product's server folder");
      if (name.empty()) continue;
      const std::string serverName = ServerFileName(name);
      if (const auto found = files_.find(serverName); found != files_.end()) {
        if (found->second.releaseName != name)
          return Refusal("the release files " + found->second.releaseName + " and " + name +
                         " differ only in letter case; clients ask the server for both as " + serverName);
        continue;
      }
      files_[serverName].releaseName = name;
    }
    files_[ServerFileName(entry.name)].downloaded = true;
    for (const std::string& need : entry.needs)
      if (!listed.count(need)) return Refusal(entry.name + " needs " + need + ", which the layout does not list");
  }
  return Status::Ok();
}

// The publication this one follows: the folder's manifest, or the one given.
Status PublicationRun::ReadPrevious() {
  folder_ = o_.serverRoot / "auto_update" / o_.product;
  const fs::path path = o_.previous.empty() ? folder_ / "update.info" : o_.previous;
  for (const fs::path& signature : {fs::path(path.string() + ".minisig"), folder_ / "update.info.minisig"})
    if (std::error_code ec; previousSignature_.empty() && fs::exists(signature, ec)) previousSignature_ = signature;
  const Result<std::string> text = ReadNamedFile(path, platform::kDefaultReadCap);
  if (text.ok()) {
    previous_ = ReadPreviousPublication(*text, path.string());
  } else if (!o_.previous.empty()) {
    return Error(text.kind(), "cannot read the previous manifest " + text.error().message());
  } else if (text.kind() != ErrorKind::NotFound) {
    // Read as none, it would give every file a new version.
    return Error(text.kind(), "cannot read the published manifest " + text.error().message());
  }
  // Versions and digests of another product would give wrong versions to every file.
  const std::string product = ServerFileName(o_.product);
  if (!previous_.products.empty() &&
      std::find(previous_.products.begin(), previous_.products.end(), product) == previous_.products.end())
    if (Status refused = Refused(Refusal((o_.previous.empty() ? "the published manifest " : "--previous ") + path.string() +
                   " is a publication of " + previous_.products.front() + ", not of " + o_.product +
                   ": give the update.info of " + o_.product));
        !refused.ok())
      return refused;
  previous_.isSigned = !previousSignature_.empty();
  // Devices that hold the publisher's key refuse every manifest without its signature.
  if (previous_.isSigned && !secretKey_ && !o_.dropSignature)
    if (Status refused = Refused(Refusal("the last publication of " + o_.product + " is signed (" +
                                         previousSignature_.string() +
                                         "), and devices that hold its public key refuse an unsigned manifest: give "
                                         "--secret-key, or --drop-signature to publish it unsigned all the same"));
        !refused.ok())
      return refused;
  return Refused(CheckSigningKeys());
}

// Where a key set is published, devices that walked to it take only its release keys;
// today's devices, which hold update.pub alone, take only the key of the last
// publication's update.info.minisig.
Status PublicationRun::CheckSigningKeys() {
  const Result<std::optional<verify::KeySet>> published = NewestPublishedKeySet(o_.serverRoot);
  if (!published.ok()) return Error(published.kind(), "cannot read the published key sets: " + published.error().Describe());
  keySet_ = *published;
  if (oldKey_ && !keySet_)
    return Refusal("--old-key signs update.info.minisig during the change to a published key set, and none is "
                   "published under " + KeySetsFolder(o_.serverRoot).string() + ": publish the key set first");
  if (keySet_ && secretKey_ && !keySet_->IsRelease(secretKey_->keyId()))
    return Refusal(o_.secretKey.string() + " is the key " + verify::KeyIdText(secretKey_->keyId()) +
                   ", which the published key set version " + std::to_string(keySet_->version) +
                   " does not name as a release key (its release keys: " + verify::KeyIdsText(keySet_->releases) +
                   "): devices that hold that set would refuse every manifest it signs. Sign with one of those keys, "
                   "or publish a key set that names it");
  if (keySet_ && !secretKey_ && !o_.dropSignature)
    return Refusal("the key set version " + std::to_string(keySet_->version) + " is published under " +
                   KeySetsFolder(o_.serverRoot).string() +
                   ", and devices that hold it refuse an unsigned manifest: give --secret-key with one of its release keys (" +
                   verify::KeyIdsText(keySet_->releases) + ")");
  return CheckKeyIsTheLastOne();
}

// Devices hold the public key of the last publication and refuse a manifest signed by
// any other: a new key is a road of its own, taken only on purpose.
Status PublicationRun::CheckKeyIsTheLastOne() const {
  if (!secretKey_ || !previous_.isSigned || o_.newKey) return Status::Ok();
  const std::string signedBy = "the last publication of " + o_.product + " (" + previousSignature_.string() + ")";
  const Result<std::string> text = ReadNamedFile(previousSignature_, kLargestKeyFile);
  if (!text.ok())
    return Error(text.kind(), "cannot tell which key signed " + signedBy + ": " + text.error().message() +
                                  "; --new-key signs with the key given all the same");
  const Result<verify::SignatureFile> signature = verify::ParseSignatureFile(*text);
  if (!signature.ok())
    return Refusal("cannot tell which key signed " + signedBy + ": " + signature.error().message() +
                   "; --new-key signs with the key given all the same");
  // What today's devices read, update.info.minisig, is signed by the old key during a
  // key set's transition, else by the release key.
  const verify::SecretKey& signer = oldKey_ ? *oldKey_ : *secretKey_;
  const fs::path& signerFile = oldKey_ ? o_.oldKey : o_.secretKey;
  if (signature->keyId == signer.keyId()) return Status::Ok();
  const std::string last = verify::KeyIdText(signature->keyId), given = verify::KeyIdText(signer.keyId());
  if (keySet_)
    return Refusal(signedBy + " is signed with the key " + last + ", and update.info.minisig would be signed with " +
                   signerFile.string() + ", the key " + given + ": devices that hold only update.pub with the key " +
                   last + " would refuse it. While they are in the fleet, give --old-key with the key " + last +
                   " (the release key still signs update.info.release.minisig for devices that walk key sets); "
                   "give --new-key to end the transition on purpose");
  return Refusal(signedBy + " is signed with the key " + last + ", and " + o_.secretKey.string() + " is the key " +
                 given + ": devices that hold the public key " + last + " would refuse every manifest signed with " +
                 given + ". Sign with the key " + last + ", or give --new-key to change the key on purpose (devices "
                 "take the new one only once they hold its public key)");
}

// --- 2. The release ------------------------------------------------------------------

// The server folder, made where it is missing; what this run made goes again if the
// publication fails.
Status PublicationRun::MakeFolder() {
  std::error_code ec;
  for (fs::path at = folder_; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
    madeFolders_.insert(madeFolders_.begin(), at);
    if (at == at.parent_path()) break;
  }
  for (const fs::path& made : madeFolders_) summary_.writes.push_back("create the folder " + made.string());
  if (!o_.dryRun) {
    fs::create_directories(folder_, ec);
    if (ec) return Error(ErrorKind::Io, "cannot create " + folder_.string() + ": " + ec.message());
  }
  server_.emplace(folder_);
  spellings_ = SpellingsIn(folder_);
  return Status::Ok();
}

// Each release file is read once: its size and digest are taken from the bytes copied
// beside its place in the server folder, so that the manifest lists what is served.
// Only regular files are published, and a link only where it stays inside the release
// folder; a file that changes while it is read is refused.
Status PublicationRun::ReadRelease() {
  std::error_code ec;
  if (!fs::is_directory(o_.release, ec))
    return Error(ErrorKind::NotFound, "the release folder " + o_.release.string() + " is not an existing folder");
  if (Status made = MakeFolder(); !made.ok()) return made;
  release_.emplace(o_.release);
  std::set<std::string> names;
  for (const auto& [serverName, file] : files_) names.insert(file.releaseName);
  // A release file that the layout does not list is left out: the publisher names it.
  for (const fs::directory_entry& entry : fs::directory_iterator(o_.release, ec))
    if (!entry.is_directory(ec) && !names.count(entry.path().filename().string()))
      summary_.unlistedFiles.push_back(entry.path().filename().string());
  std::sort(summary_.unlistedFiles.begin(), summary_.unlistedFiles.end());
  summary_.writes.push_back("copy the release files beside their places in " + folder_.string() +
                            ", under temporary names");
  for (auto& [serverName, file] : files_) {
    const std::string& name = file.releaseName;
    const fs::path host = o_.release / name;
    // The name as the layout spells it: the release folder is no device, whose names
    // ignore letter case.
    if (!fs::exists(fs::symlink_status(host, ec))) return Error(ErrorKind::NotFound, "the release has no file " + host.string());
    const std::uintmax_t size = fs::file_size(host, ec);
    slow_.Begin(name + " (" + (ec ? std::string("?") : HumanBytes(static_cast<std::int64_t>(size))) + "): " +
                (o_.dryRun ? "reading it" : "copying it to the server folder"));
    CopyProgress progress;
    if (o_.whileReading) progress = [&](std::int64_t read) { o_.whileReading(name, read); };
    if (o_.dryRun) {
      Result<FileDigest> digest = DigestInBlocks(*release_, InFolder(name), progress);
      if (!digest.ok()) return ReleaseFileRefusal(name, host, digest.error());
      file.digest = std::move(digest).value();
      continue;
    }
    Result<FileCopy> copy = CopyInBlocks(*release_, InFolder(name), *server_, InFolder(serverName), progress);
    if (!copy.ok()) return ReleaseFileRefusal(name, host, copy.error());
    file.digest = copy->digest;
    file.copy = std::move(copy).value();
  }
  slow_.End();
  // A kept file is republished only with the bytes its publication listed.
  for (const auto& [serverName, file] : files_) {
    if (!rollback_) break;
    const auto listed = rollback_->manifest.files.find(serverName);
    if (listed == rollback_->manifest.files.end() || listed->second.sha256.empty() ||
        (listed->second.sha256 == file.digest.sha256 && listed->second.size == file.digest.size))
      continue;
    return Error(ErrorKind::Invalid, "the kept file " + (o_.release / file.releaseName).string() + " of " + o_.product +
                                         " " + rollback_->version + " no longer holds the bytes that publication "
                                         "listed (SHA-256 " + listed->second.sha256 + "): it cannot be rolled back to");
  }
  return Status::Ok();
}

// --- 3. The previous publication -----------------------------------------------------

const std::optional<FileDigest>& PublicationRun::Served(const std::string& serverName) {
  const auto known = served_.find(serverName);
  if (known != served_.end()) return known->second;
  std::optional<FileDigest>& served = served_[serverName];
  const auto found = spellings_.find(serverName);
  if (found != spellings_.end() && server_) {
    Result<FileDigest> digest = DigestInBlocks(*server_, InFolder(found->second.front().filename().string()));
    if (digest.ok()) served = std::move(digest).value();
  }
  return served;
}

// Whether a file is the one published before: its digest in the manifest, or where the
// manifest lists none, the file the folder serves.
bool PublicationRun::Unchanged(const std::string& serverName, const FileDigest& digest) {
  const auto old = previous_.files.find(serverName);
  if (old == previous_.files.end()) return false;
  if (!old->second.sha256.empty()) return old->second.size == digest.size && old->second.sha256 == digest.sha256;
  const std::optional<FileDigest>& served = Served(serverName);
  return served && served->size == digest.size && served->sha256 == digest.sha256;
}

// Each file's version: kept where its bytes are the published ones.
Status PublicationRun::CompareWithPrevious() {
  for (auto& [serverName, file] : files_) {
    const auto old = previous_.files.find(serverName);
    file.change = old == previous_.files.end()       ? Change::New
                  : Unchanged(serverName, file.digest) ? Change::Kept
                                                       : Change::Changed;
    // An entry's own file without a published version is new to devices.
    if (file.downloaded && (old == previous_.files.end() || old->second.version.empty())) file.change = Change::New;
  }
  for (const LayoutEntry& entry : layout_.entries) {
    const ReleaseFile& file = files_.at(ServerFileName(entry.name));
    versions_[entry.name] =
        file.change == Change::Kept ? previous_.files.at(ServerFileName(entry.name)).version : o_.version;
  }
  summary_.folder = folder_;
  summary_.followsAPublication = !previous_.source.empty();
  summary_.previousVersion = previous_.highestVersion;
  for (const auto& [serverName, file] : files_) {
    ++(file.change == Change::New ? summary_.newFiles : file.change == Change::Changed ? summary_.changedFiles
                                                                                      : summary_.keptFiles);
    if (file.downloaded && file.change != Change::Kept) {
      summary_.downloadBytes += static_cast<std::uint64_t>(file.digest.size);
      ++summary_.downloadFiles;
    }
  }
  // A rollback is a new publication for every device, whatever files it changes.
  if (const Status order = CheckVersionOrder(o_.version, previous_.highestVersion,
                                             rollback_ || summary_.newFiles + summary_.changedFiles > 0);
      !order.ok()) {
    if (Status refused = Refused(Error(order.kind(), order.message() + " (published in " + previous_.source + ")"));
        !refused.ok())
      return refused;
  } else if (!o_.newVersionForm) {
    if (const Status form = CheckVersionForm(o_.version, previous_.highestVersion); !form.ok())
      if (Status refused = Refused(Error(form.kind(), form.message() + " (published in " + previous_.source + ")"));
          !refused.ok())
        return refused;
  }
  for (const auto& [serverName, file] : files_) {
    PublishedFileChange& change = summary_.files.emplace_back();
    change.serverName = serverName;
    change.change = file.change == Change::New       ? FileChange::New
                    : file.change == Change::Changed ? FileChange::Changed
                                                     : FileChange::Kept;
    change.newBytes = file.digest.size;
    if (const auto old = previous_.files.find(serverName); old != previous_.files.end()) {
      change.oldVersion = old->second.version;
      change.oldBytes = old->second.size;
      if (!change.oldBytes && Served(serverName)) change.oldBytes = Served(serverName)->size;
    }
    if (const auto version = versions_.find(file.releaseName); version != versions_.end() && file.downloaded)
      change.newVersion = version->second;
  }
  return Status::Ok();
}

// --- 4. Patches ----------------------------------------------------------------------

// Patches to each changed file devices download, from the versions they may hold: the
// one the server folder holds (when its bytes are the published ones) and the older
// ones kept beside it. A file published unchanged keeps the patches listed for it.
Status PublicationRun::MakePatches() {
  for (const auto& [name, file] : files_) {
    if (!file.downloaded) continue;
    if (file.change == Change::Kept) {
      for (const formats::FilePatch& line : previous_.patches) {
        if (platform::Narrow(line.serverFile) != name) continue;
        std::error_code ec;
        const fs::path patchPath = folder_ / platform::Narrow(line.patchFile);
        if (HasPatchFileShape(platform::Narrow(line.patchFile)) && fs::is_regular_file(patchPath, ec) &&
            fs::file_size(patchPath, ec) == static_cast<std::uintmax_t>(line.size)) {
          patchLines_.push_back(line);
          ++summary_.patchesCarried;
        }
      }
      continue;
    }
    if (file.change != Change::Changed) continue;
    if (Status made = PatchesTo(name, file); !made.ok()) return made;
  }
  if (Status same = SamePatches(); !same.ok()) return same;
  // What a device on the last publication downloads: the patch from its version where
  // there is one, else the whole file.
  for (const auto& [name, file] : files_) {
    if (!file.downloaded || file.change != Change::Changed) continue;
    const std::string& from = previous_.files.at(name).sha256;
    for (const StagedPatch& patch : patches_)
      if (platform::Narrow(patch.line.serverFile) == name && patch.line.fromSha256 == from) {
        summary_.downloadBytes -= static_cast<std::uint64_t>(file.digest.size - patch.line.size);
        break;
      }
  }
  return Status::Ok();
}

// The versions a patch may start from: the one the server folder serves (when its bytes
// are the published ones), then the older ones kept beside it. Each is read only where
// a patch from it can win.
Status PublicationRun::PatchesTo(const std::string& name, const ReleaseFile& file) {
  std::vector<FileVersion> references;
  const PublishedFile& published = previous_.files.at(name);
  if (const auto spelled = spellings_.find(name); spelled != spellings_.end()) {
    const std::u16string path = InFolder(spelled->second.front().filename().string());
    std::optional<FileVersion> version;
    if (!published.sha256.empty()) {
      // Taken for the published version without a read: every read of it for a patch
      // checks its digest.
      const Result<std::int64_t> size = server_->FileLength(path);
      if (size.ok() && published.size == *size) version = FileVersion{published.sha256, *size, folder_, path};
    } else if (const std::optional<FileDigest>& served = Served(name)) {
      version = FileVersion{served->sha256, served->size, folder_, path};
    }
    if (version) {
      replaced_.push_back({name, version->sha256});
      references.push_back(std::move(*version));
    }
  }
  const KeptVersions kept(o_.serverRoot / "published_versions" / o_.product);
  for (FileVersion& older : kept.Newest(name, kPatchesPerFile - 1)) references.push_back(std::move(older));
  const PatchTarget target{o_.dryRun ? &*release_ : &*server_,
                           o_.dryRun ? InFolder(file.releaseName) : file.copy->path, file.digest.size,
                           file.digest.sha256};
  const std::string about = file.releaseName + " (" + HumanBytes(file.digest.size) + "): ";
  Result<FilePatches> made =
      MakeFilePatches(name, references, target, [&](const std::string& what) { slow_.Begin(about + what); });
  slow_.End();
  if (!made.ok()) return made.error();
  summary_.patchesDropped += made->dropped;
  for (MadePatch& patch : made->kept)
    if (Status staged = StagePatch(std::move(patch)); !staged.ok()) return staged;
  return Status::Ok();
}

// A rollback gives each file it changes for devices a patch from its bytes to themselves:
// a device still on the publication rolled back to holds those bytes under an older
// version, and rebuilds them from a few bytes of patch.
Status PublicationRun::SamePatches() {
  if (!rollback_) return Status::Ok();
  summary_.rolledBackTo = rollback_->version;
  for (const auto& [name, file] : files_) {
    if (!file.downloaded || file.change == Change::Kept) continue;
    ++summary_.rolledBackDownloadFiles;
    const PatchTarget target{o_.dryRun ? &*release_ : &*server_,
                             o_.dryRun ? InFolder(file.releaseName) : file.copy->path, file.digest.size,
                             file.digest.sha256};
    slow_.Begin(file.releaseName + " (" + HumanBytes(file.digest.size) + "): making a patch to itself");
    Result<std::optional<MadePatch>> made = MakeSamePatch(name, target);
    slow_.End();
    if (!made.ok()) return made.error();
    if (!*made) {
      summary_.rolledBackDownloadBytes += static_cast<std::uint64_t>(file.digest.size);
      continue;
    }
    summary_.rolledBackDownloadBytes += static_cast<std::uint64_t>((*made)->line.size);
    if (Status staged = StagePatch(std::move(**made)); !staged.ok()) return staged;
  }
  return Status::Ok();
}

// A patch waits beside its place like the release files, so that only its line stays
// in memory.
Status PublicationRun::StagePatch(MadePatch patch) {
  StagedPatch& staged = patches_.emplace_back();
  staged.line = patch.line;
  patchLines_.push_back(patch.line);
  summary_.patchesMade.push_back(patch.line);
  if (o_.dryRun) return Status::Ok();
  const std::u16string path = server_->TemporaryPathBeside(u"\\" + patch.line.patchFile);
  staged.copy = FileCopy{path, {patch.line.size, patch.line.sha256}};
  if (Status written = server_->WriteFile(path, patch.bytes); !written.ok()) {
    Discard(staged.copy);
    return written;
  }
  return Status::Ok();
}

// --- 5. The manifest and its signature ------------------------------------------------

Status PublicationRun::Sign() {
  formats::ManifestDraft draft;
  draft.clientVersion = layout_.clientVersion;
  draft.postResetCopy = layout_.postResetCopy;
  for (const LayoutGroup& group : layout_.groups)
    draft.groups.push_back({formats::GroupKindNamed(group.kind).value_or(formats::kindCvr), group.label});
  for (const LayoutEntry& entry : layout_.entries) {
    formats::ManifestEntryLine& line = draft.entries.emplace_back();
    line.kind = formats::EntryKindNamed(entry.kind).value_or(formats::kindBin);
    line.path = entry.dir + entry.name;
    line.version = versions_.at(entry.name);
    line.serverFile = entry.serverFile;
    for (const std::string& need : entry.needs) line.needs.emplace_back(need, versions_.at(need));
  }
  // What a client that checks signatures compares: each file as it requests it, its size
  // and digest; the serial that must not go back; when the manifest stops being good.
  for (const auto& [name, file] : files_) {
    const std::optional<formats::Sha256Digest> sha256 = formats::Sha256Digest::FromHex(file.digest.sha256);
    if (!sha256) return Error(ErrorKind::Malformed, "the digest taken of " + name + " is not 64 hex digits");
    draft.digests.push_back({name, file.digest.size, *sha256});
  }
  draft.patches = patchLines_;
  // Every file and patch listed is served under its digest too (WriteImmutableNames).
  draft.immutableNames = true;
  const std::time_t now = std::time(nullptr);
  const Result<std::uint64_t> serial = verify::NextSerial(previous_.serial, now);
  if (!serial.ok()) return Error(serial.kind(), previous_.source + ": " + serial.error().message());
  summary_.serial = *serial;
  draft.serial = *serial;
  draft.product = o_.product;
  if (o_.expiresDays) draft.expires = now + std::time_t{*o_.expiresDays} * 86400;
  draft.rollout = o_.rollout;
  draft.rollout.drawRound = DrawRoundAfter(previous_.rollout, o_.newDraw);
  // Devices ask for the release key's signature only where the manifest says there is one.
  draft.releaseSigned = secretKey_ && keySet_;
  manifest_ = formats::FormatManifestText(draft);
  if (secretKey_) {
    const std::string comment = "timestamp:" + std::to_string(now) + "\tfile:update.info";
    const Result<verify::SignatureFile> signed_ = verify::Sign(oldKey_ ? *oldKey_ : *secretKey_, manifest_, comment);
    if (!signed_.ok()) return Error(signed_.kind(), "cannot sign update.info: " + signed_.error().message());
    signature_ = verify::WriteSignatureFile(*signed_);
    summary_.isSigned = true;
    if (keySet_) {
      const Result<verify::SignatureFile> released = verify::Sign(*secretKey_, manifest_, comment);
      if (!released.ok()) return Error(released.kind(), "cannot sign update.info: " + released.error().message());
      releaseSignature_ = verify::WriteSignatureFile(*released);
    }
  }
  return Status::Ok();
}

// --- 6. The folder -------------------------------------------------------------------

// A refusal that leaves the rest of the publication to be taken: a dry run notes it and
// goes on, so that it shows every such refusal at once.
Status PublicationRun::Refused(Status refusal) {
  if (refusal.ok() || !o_.dryRun) return refusal;
  summary_.refusals.push_back(refusal.error().Describe());
  return Status::Ok();
}

// Each write is told in `summary_.writes` as it is done; a dry run only tells it.
bool PublicationRun::Writes(std::string what) {
  summary_.writes.push_back(std::move(what));
  return !o_.dryRun;
}

Status PublicationRun::WriteFolder() {
  for (const auto& [name, found] : spellings_) {
    if (!files_.count(name)) continue;
    bool other = false;
    for (const fs::path& spelling : found) other = other || spelling.filename() != name;
    if (other && Writes("rename " + (folder_ / found.front().filename()).string() + " to " + name +
                        ", the name clients ask for") &&
        !RenameToServerName(folder_, name, found))
      return Error(ErrorKind::Io,
                   "cannot rename " + found.front().string() + " to " + name + ", the name clients ask for");
  }
  // The versions this publication replaces are kept before the server folder stops
  // holding them.
  const KeptVersions kept(o_.serverRoot / "published_versions" / o_.product);
  for (const Replaced& old : replaced_) {
    if (!Writes("keep the published " + old.serverName + " in " + (kept.folder() / old.serverName).string() +
                " for later patches (its newest " + std::to_string(kPatchesPerFile - 1) + " versions stay there)"))
      continue;
    slow_.Begin(old.serverName + ": keeping the published version for later patches");
    if (Status keptOld = kept.Keep(old.serverName, summary_.serial, *server_, InFolder(old.serverName), old.sha256,
                                   kPatchesPerFile - 1);
        !keptOld.ok())
      return Error(keptOld.kind(), "cannot keep the published version of " + old.serverName + " in " +
                                       kept.folder().string() + ": " + keptOld.error().Describe());
  }
  slow_.End();
  if (Status files = WriteFiles(); !files.ok()) return files;
  if (Status copy = WriteSignatureCopy(); !copy.ok()) return copy;
  // The manifest and its signatures say they changed at the time their serial names,
  // which grows with every publication: a server whose validators are the time in
  // seconds and the size (nginx's) then never answers "not modified" to a device that
  // holds the manifest of a publication made in the same second, nor does one that an
  // upload keeping the times (rclone's) fills.
  const std::optional<std::time_t> manifestTime = verify::SerialTime(summary_.serial);
  if (Writes("write " + (folder_ / "update.info").string()))
    if (Status written = server_->WriteFileAtomically(u"\\update.info", manifest_, manifestTime); !written.ok())
      return Error(written.kind(), "cannot write " + (folder_ / "update.info").string()).CausedBy(written.error());
  // The release key's signature before the one today's clients read.
  if (releaseSignature_) {
    if (Writes("write " + (folder_ / "update.info.release.minisig").string()))
      if (Status written = server_->WriteFileAtomically(u"\\update.info.release.minisig", *releaseSignature_, manifestTime); !written.ok())
        return Error(written.kind(), "cannot write " + (folder_ / "update.info.release.minisig").string())
            .CausedBy(written.error());
  } else if (std::error_code ec; fs::exists(folder_ / "update.info.release.minisig", ec)) {
    if (Writes("remove " + (folder_ / "update.info.release.minisig").string() + ", which signed the earlier update.info"))
      fs::remove(folder_ / "update.info.release.minisig", ec);
  }
  if (signature_) {
    if (Writes("write " + (folder_ / "update.info.minisig").string()))
      if (Status written = server_->WriteFileAtomically(u"\\update.info.minisig", *signature_, manifestTime); !written.ok())
        return Error(written.kind(), "cannot write " + (folder_ / "update.info.minisig").string())
            .CausedBy(written.error());
  } else if (std::error_code ec; fs::exists(folder_ / "update.info.minisig", ec)) {
    // A signature of an earlier manifest would not match this one.
    if (Writes("remove " + (folder_ / "update.info.minisig").string() + ", which signed the earlier update.info"))
      fs::remove(folder_ / "update.info.minisig", ec);
    summary_.earlierSignatureRemoved = true;
  }
  // Patches that update.info no longer lists serve nobody.
  std::set<std::string> listed;
  std::error_code ec;
  for (const formats::FilePatch& line : patchLines_) listed.insert(platform::Narrow(line.patchFile));
  for (const auto& [name, found] : SpellingsIn(folder_))
    if (HasPatchFileShape(name) && !listed.count(name))
      for (const fs::path& path : found)
        if (Writes("remove " + path.string() + ", a patch that update.info no longer lists")) fs::remove(path, ec);
  summary_.patchesWritten = patches_.size();
  finished_ = !o_.dryRun;
  if (Status keptNow = KeepPublication(); !keptNow.ok()) return keptNow;
  return RemoveBeyondGrace();
}

// The publication, as served now, is kept for a later rollback: its manifest and layout,
// and a second name of each of its files (a copy where the kept folder lies on another
// file system). The version file, written last, says it is whole. The oldest beyond
// kKeptPublications go.
Status PublicationRun::KeepPublication() {
  // A halt or a resume serves the release kept already.
  if (o_.rolloutChangeOnly) return Status::Ok();
  const fs::path kept = KeptPublicationsFolder(o_.serverRoot, o_.product);
  const std::string serial = std::to_string(summary_.serial);
  if (!Writes("keep this publication in " + (kept / serial).string() + " for a later rollback (the last " +
              std::to_string(kKeptPublications) + " are kept)"))
    return Status::Ok();
  const std::string failure = "published " + o_.product + " " + o_.version + " in " + folder_.string() +
                              ", but cannot keep it for a rollback in " + (kept / serial).string();
  std::error_code ec;
  fs::create_directories(kept, ec);
  if (ec) return Error(ErrorKind::Io, failure + ": " + ec.message());
  const platform::Device store(kept);
  const std::u16string at = u"\\" + platform::Widen(serial);
  if (Status made = store.CreateFolders(at + u"\\files"); !made.ok()) return Error(made.kind(), failure).CausedBy(made.error());
  // The folder is new, and whole only once its version file is written: each second name
  // is made at once, and the folder synced once for all of them.
  for (const auto& [name, file] : files_) {
    const std::u16string target = at + u"\\files\\" + platform::Widen(file.releaseName);
    // Host paths: a device path is looked up by its letter case, name by name.
    fs::create_hard_link(folder_ / name, kept / serial / "files" / file.releaseName, ec);
    if (!ec) continue;
    if (Status copied = CopyVerified(*server_, InFolder(name), store, target, file.digest.sha256); !copied.ok())
      return Error(copied.kind(), failure).CausedBy(copied.error());
  }
  if (Status synced = store.SyncFolder(at + u"\\files"); !synced.ok())
    return Error(synced.kind(), failure).CausedBy(synced.error());
  for (const auto& [name, text] : {std::pair{u"\\update.info", &manifest_}, std::pair{u"\\layout", &layoutText_}}) {
    Status written = store.WriteFile(at + name, *text);
    if (written.ok()) written = store.SyncFile(at + name);
    if (!written.ok()) return Error(written.kind(), failure).CausedBy(written.error());
  }
  Status written = store.SyncFolder(at);
  if (written.ok()) written = store.WriteFileAtomically(at + u"\\version", o_.version);
  if (!written.ok()) return Error(written.kind(), failure).CausedBy(written.error());
  summary_.kept = true;
  const std::vector<KeptPublication> all = KeptPublications(kept, false);
  std::set<fs::path> keep;
  for (std::size_t i = 0; i < all.size() && i < kKeptPublications; ++i) keep.insert(all[i].folder);
  // An older publication of the last kImmutableGrace keeps its manifest alone, which
  // keeps the immutable names it lists (RemoveBeyondGrace): no longer one to roll back
  // to, its version file goes first.
  const std::optional<std::time_t> now = verify::SerialTime(summary_.serial);
  for (const fs::directory_entry& entry : fs::directory_iterator(kept, ec)) {
    if (entry.path().filename() == serial || keep.count(entry.path())) continue;
    const std::optional<std::time_t> published = PublicationTime(entry.path());
    if (!now || !published || *now - *published >= kImmutableGrace.count()) {
      fs::remove_all(entry.path(), ec);
      continue;
    }
    fs::remove(entry.path() / "version", ec);
    if (!ec) fs::remove_all(entry.path() / "files", ec);
    if (!ec) fs::remove(entry.path() / "layout", ec);
  }
  return Status::Ok();
}

// The patches and the release files take their names, with one round of syncs; one
// whose name already holds the same bytes leaves it alone.
Status PublicationRun::WriteFiles() {
  std::vector<CopyToPlace> places;
  std::vector<std::optional<FileCopy>*> owners;
  std::vector<std::string> plainWrites;  // told once the immutable names are
  auto told = [&] {
    for (std::string& line : plainWrites) Writes(std::move(line));
  };
  auto put = [&](std::optional<FileCopy>& copy, const std::string& name, const FileDigest& digest, bool mayBeThere) {
    // As the folder served it when the publication read it.
    if (const std::optional<FileDigest>& served = mayBeThere ? Served(name) : std::nullopt;
        served && served->size == digest.size && served->sha256 == digest.sha256) {
      Discard(copy);
      return;
    }
    plainWrites.push_back("write " + (folder_ / name).string() + " (" + HumanBytes(digest.size) + ")");
    if (o_.dryRun) return;
    places.push_back({&*copy, InFolder(name)});
    owners.push_back(&copy);
  };
  for (StagedPatch& patch : patches_)
    put(patch.copy, platform::Narrow(patch.line.patchFile), {patch.line.size, patch.line.sha256}, true);
  // A changed file is not what the folder serves, unless it serves other bytes than it lists.
  for (auto& [name, file] : files_) put(file.copy, name, file.digest, file.change != Change::Changed);
  // The immutable names come first: each is a name of a copy once the batch synced it,
  // and no plain name changes before they are all on the disk.
  const std::vector<ImmutableSource> immutable = ImmutableSources();
  if (o_.dryRun) {
    const Status names = WriteImmutableNames(immutable);
    told();
    return names;
  }
  slow_.Begin("syncing and putting in place " + CountText(places.size(), "file", "files"));
  const Status placed = PutAllInPlace(*server_, places, [&](std::size_t i) { owners[i]->reset(); }, [&] {
    const Status names = WriteImmutableNames(immutable);
    told();
    return names;
  });
  slow_.End();
  if (!placed.ok()) return Error(placed.kind(), "cannot write the files of " + folder_.string()).CausedBy(placed.error());
  return Status::Ok();
}

// Each file and patch the manifest lists, by its digest, with the file that holds its
// bytes now: its copy not yet in place, else what the folder serves under its name.
std::vector<PublicationRun::ImmutableSource> PublicationRun::ImmutableSources() const {
  std::vector<ImmutableSource> sources;
  std::set<std::string> named;
  for (const auto& [name, file] : files_)
    if (named.insert(file.digest.sha256).second)
      sources.push_back({file.digest.sha256, file.copy ? file.copy->path : InFolder(name), name});
  for (const formats::FilePatch& line : patchLines_) {
    if (!named.insert(line.sha256).second) continue;
    std::u16string source = u"\\" + line.patchFile;
    for (const StagedPatch& patch : patches_)
      if (patch.line.patchFile == line.patchFile && patch.copy) source = patch.copy->path;
    sources.push_back({line.sha256, std::move(source), platform::Narrow(line.patchFile)});
  }
  return sources;
}

// Every file and patch under update.by-hash/<its SHA-256>, a name that never changes once
// written: a second name of the synced bytes where the file system has them (no copy),
// else a verified copy. A name that is there already holds those bytes (its content is
// its name) and is left alone. The folder is synced once for all of them, before any
// plain name changes.
Status PublicationRun::WriteImmutableNames(const std::vector<ImmutableSource>& sources) {
  const std::string folderName = platform::Narrow(formats::kImmutableFolderName);
  const fs::path folder = folder_ / folderName;
  std::error_code ec;
  const bool made = !fs::exists(fs::symlink_status(folder, ec));
  if (made) {
    if (Writes("create the folder " + folder.string() + ", where files keep names of their digests")) {
      fs::create_directory(folder, ec);
      if (ec) return Error(ErrorKind::Io, "cannot create " + folder.string() + ": " + ec.message());
    }
  } else if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    return Error(ErrorKind::Invalid, folder.string() + " is not a folder: the publisher keeps the files' immutable "
                                     "names there");
  }
  std::size_t written = 0;
  const std::u16string inFolder = u"\\" + std::u16string(formats::kImmutableFolderName) + u"\\";
  // Each link names its source and target within their folders, held open: each source
  // is a name of the server folder itself, and a device path would be looked up by its
  // letter case, which lists the folder for every name.
  const platform::file_io::FileDescriptor from(o_.dryRun ? -1 : ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const platform::file_io::FileDescriptor into(o_.dryRun ? -1 : ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [sha256, source, name] : sources) {
    const fs::path target = folder / sha256;
    if (!made && fs::exists(fs::symlink_status(target, ec))) continue;
    if (!Writes("write " + target.string() + " (the immutable name of " + name + ")")) continue;
    ++written;
    const std::string sourceName = platform::Narrow(source.substr(source.find_first_not_of(u'\\')));
    if (from.valid() && into.valid() &&
        (::linkat(from.get(), sourceName.c_str(), into.get(), sha256.c_str(), 0) == 0 || errno == EEXIST))
      continue;
    // No second names here (or too many of one file): a copy, synced, of the same bytes.
    if (Status copied = CopyVerified(*server_, source, *server_, inFolder + platform::Widen(sha256), sha256);
        !copied.ok())
      return Error(copied.kind(), "cannot write the immutable name " + target.string()).CausedBy(copied.error());
  }
  if (o_.dryRun || (written == 0 && !made)) return Status::Ok();
  Status synced = server_->SyncFolder(inFolder.substr(0, inFolder.size() - 1));
  if (synced.ok() && made) synced = server_->SyncFolder(u"\\");
  if (!synced.ok()) return Error(synced.kind(), "cannot sync " + folder.string()).CausedBy(synced.error());
  return Status::Ok();
}

// The manifest's signature under the manifest's digest, before update.info changes: a
// device whose manifest and signature come from two moments asks for it.
Status PublicationRun::WriteSignatureCopy() {
  if (!signature_) return Status::Ok();
  const std::string name = verify::Sha256Hex(manifest_) + ".minisig";
  const std::u16string path = u"\\" + std::u16string(formats::kImmutableFolderName) + u"\\" + platform::Widen(name);
  if (!Writes("write " + server_->HostPath(path).string() + " (the signature of the new update.info, by its digest)"))
    return Status::Ok();
  if (Status written = server_->WriteFileAtomically(path, *signature_); !written.ok())
    return Error(written.kind(), "cannot write " + server_->HostPath(path).string()).CausedBy(written.error());
  return Status::Ok();
}

// The immutable names that no kept publication lists go: the last kKeptPublications
// publications, this one among them, and those of the last kImmutableGrace keep theirs,
// so that a device holding a manifest of any of them (from a cache, or checked before a
// publication) still finds every file it names. Only names of the publisher's shape are
// touched.
Status PublicationRun::RemoveBeyondGrace() {
  const fs::path folder = folder_ / platform::Narrow(formats::kImmutableFolderName);
  const std::vector<KeptPublication> kept = KeptPublications(KeptPublicationsFolder(o_.serverRoot, o_.product), false);
  if (!Writes("remove from " + folder.string() + " the names that none of the last " +
              std::to_string(kKeptPublications) + " publications, nor any of the last day, lists") ||
      !summary_.kept || kept.empty())
    return Status::Ok();
  std::set<std::string> listed;
  // The manifests kept whole for a rollback, and alone for the grace (KeepPublication).
  std::error_code listing;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(KeptPublicationsFolder(o_.serverRoot, o_.product), listing)) {
    if (!PublicationTime(entry.path())) continue;
    const fs::path path = entry.path() / "update.info";
    const Result<std::string> text = ReadNamedFile(path, platform::kDefaultReadCap);
    if (!text.ok() && text.kind() == ErrorKind::NotFound) continue;
    if (!text.ok()) return Status::Ok();  // a kept manifest unread: nothing is known to be unlisted
    const PreviousPublication manifest = ReadPreviousPublication(*text, path.string());
    for (const auto& [name, file] : manifest.files) listed.insert(file.sha256);
    for (const formats::FilePatch& patch : manifest.patches) listed.insert(patch.sha256);
    listed.insert(verify::Sha256Hex(*text) + ".minisig");
  }
  if (listing) return Status::Ok();
  auto isHex = [](std::string_view name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  std::error_code ec;
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view digest = std::string_view(name).substr(0, name.ends_with(".minisig") ? name.size() - 8 : name.size());
    if (!isHex(digest) || listed.count(name)) continue;
    std::error_code removing;
    if (fs::remove(entry.path(), removing)) ++removed;
  }
  if (removed == 0) return Status::Ok();
  if (Status synced = server_->SyncFolder(u"\\" + std::u16string(formats::kImmutableFolderName)); !synced.ok())
    return Error(synced.kind(), "cannot sync " + folder.string()).CausedBy(synced.error());
  return Status::Ok();
}

// The release as installed on a device: files at their places, and version.info. Each
// file is copied from the server folder, checked against the digest published.
Status PublicationRun::WriteImage() {
  if (o_.image.empty()) return Status::Ok();
  // The server folder is published by now: the message says so.
  const std::string imageFailure = "published " + o_.product + " " + o_.version + " in " + folder_.string() +
                                   ", but cannot write the image " + o_.image.string();
  if (!Writes("write the image of " + o_.product + " " + o_.version + " in " + o_.image.string() + ": " +
              CountText(layout_.entries.size(), "file", "files") + " and " + o_.imageFolder + "\\version.info"))
    return Status::Ok();
  std::error_code ec;
  fs::create_directories(o_.image, ec);
  if (ec) return Error(ErrorKind::Io, imageFailure + ": " + ec.message());
  const platform::Device image(o_.image);
  CFileList installed;
  for (const LayoutEntry& entry : layout_.entries) {
    const std::string target =
        entry.dir.empty() ? o_.imageFolder + "\\" : entry.dir[0] == '\\' ? entry.dir : o_.imageFolder + "\\" + entry.dir;
    if (Status made = image.CreateFolders(platform::Widen(target)); !made.ok())
      return Error(made.kind(), imageFailure).CausedBy(made.error());
    const std::string serverName = ServerFileName(entry.name);
    if (Status copied = CopyVerified(*server_, InFolder(serverName), image, platform::Widen(target + entry.name),
                                     files_.at(serverName).digest.sha256);
        !copied.ok())
      return Error(copied.kind(), imageFailure).CausedBy(copied.error());
    CFileRecord& record = installed.AddTail(std::make_unique<CFileRecord>());
    record.m_strDir = platform::Widen(entry.dir);
    record.m_strName = platform::Widen(entry.name);
    record.m_strVersion = platform::Widen(versions_.at(entry.name));
  }
  if (Status made = image.CreateFolders(platform::Widen(o_.imageFolder)); !made.ok())
    return Error(made.kind(), imageFailure).CausedBy(made.error());
  if (Status written = image.WriteFile(platform::Widen(o_.imageFolder + "\\version.info"),
                                       formats::FormatInstalledVersions(u"0.01", nullptr, &installed));
      !written.ok())
    return Error(written.kind(), imageFailure).CausedBy(written.error());
  summary_.imageWritten = true;
  return Status::Ok();
}

}  // namespace

fs::path KeptPublicationsFolder(const fs::path& serverRoot, const std::string& product) {
  return serverRoot / "published_versions" / product / (std::string(formats::kPatchFilePrefix) + "publications");
}

Result<Publication> Publish(const PublishOptions& given) {
  // Memory that cannot be had fails the publication, as any other refusal of the system.
  try {
    std::optional<KeptPublication> rollback;
    PublishOptions options = given;
    if (!given.rollbackTo.empty()) {
      Result<KeptPublication> found = FindKeptPublication(given);
      if (!found.ok()) return found.error();
      rollback = std::move(found).value();
      options.release = rollback->folder / "files";
      options.layout = rollback->folder / "layout";
    }
    PublicationRun run(options, rollback ? &*rollback : nullptr);
    for (Status (PublicationRun::*step)() :
         {&PublicationRun::ReadInputs, &PublicationRun::ReadRelease, &PublicationRun::CompareWithPrevious,
          &PublicationRun::MakePatches, &PublicationRun::Sign, &PublicationRun::WriteFolder, &PublicationRun::WriteImage})
      if (Status done = (run.*step)(); !done.ok()) return done.error();
    return run.Summary();
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::Io, "the publication of " + given.product + " " + given.version + " ran out of memory");
  }
}

// --- 7. The summary ------------------------------------------------------------------

PublicationReport Report(const PublishOptions& options, const Publication& publication) {
  PublicationReport report;
  if (!publication.followsAPublication)
    report.warnings.push_back(
        "WARNING: " + publication.folder.string() + " holds no update.info and no --previous was given: every file gets "
        "version " + options.version + ", so devices that hold an earlier publication of " + options.product +
        " download every file again. Right for a first publication; else give --previous with the live server's "
        "update.info.");
  if (!publication.unlistedFiles.empty()) {
    std::string names;
    for (const std::string& name : publication.unlistedFiles) names += (names.empty() ? "" : ", ") + name;
    report.warnings.push_back("WARNING: the release folder " + options.release.string() + " holds " +
                              CountText(publication.unlistedFiles.size(), "file", "files") +
                              " that the layout does not list, left out of the publication: " + names);
  }
  const bool dry = publication.dryRun;
  if (dry)
    report.lines.push_back(publication.refusals.empty()
                               ? "dry run: nothing was written; a publication would do what follows"
                               : "dry run: nothing was written; a publication would be refused (" +
                                     CountText(publication.refusals.size(), "reason", "reasons") +
                                     " on standard error), and would else do what follows");
  if (publication.earlierSignatureRemoved)
    report.lines.push_back(std::string(dry ? "would remove" : "removed") +
                           " the earlier update.info.minisig: this publication is not signed");
  report.lines.push_back(std::string(dry ? "would publish " : "published ") + options.product + " " + options.version +
                         " (serial " + std::to_string(publication.serial) + (publication.isSigned ? ", signed" : "") +
                         ") in " + publication.folder.string());
  const std::string device = publication.previousVersion.empty() ? "a device without " + options.product
                                                                 : "a device on " + publication.previousVersion;
  report.lines.push_back("files: " + std::to_string(publication.newFiles) + " new, " +
                         std::to_string(publication.changedFiles) + " changed, " + std::to_string(publication.keptFiles) +
                         " kept; " + device + " downloads " +
                         HumanBytes(static_cast<std::int64_t>(publication.downloadBytes)) + " (" +
                         CountText(publication.downloadFiles, "file", "files") + ")");
  report.lines.push_back("patches: " + CountText(publication.patchesWritten, "patch", "patches") +
                         (dry ? " to write, " : " written, ") + std::to_string(publication.patchesDropped) +
                         " left out as not smaller than half their file, " + std::to_string(publication.patchesCarried) +
                         " listed again");
  if (dry) {
    for (const PublishedFileChange& file : publication.files) {
      const char* change = file.change == FileChange::New ? "new" : file.change == FileChange::Changed ? "changed" : "kept";
      std::string line = "file " + file.serverName + ": " + change;
      auto version = [](const std::string& v) { return v.empty() ? std::string("(no version)") : v; };
      const std::string newBytes = HumanBytes(file.newBytes);
      if (file.change == FileChange::New)
        line += ", " + version(file.newVersion) + ", " + newBytes;
      else if (file.change == FileChange::Changed)
        line += ", " + version(file.oldVersion) + " to " + version(file.newVersion) + ", " +
                (file.oldBytes ? HumanBytes(*file.oldBytes) : std::string("?")) + " to " + newBytes;
      else
        line += ", " + version(file.newVersion.empty() ? file.oldVersion : file.newVersion) + ", " + newBytes;
      report.lines.push_back(line);
    }
    for (const formats::FilePatch& patch : publication.patchesMade)
      report.lines.push_back("patch " + platform::Narrow(patch.patchFile) + ": to " + platform::Narrow(patch.serverFile) +
                             " from the version of SHA-256 " + patch.fromSha256.substr(0, 16) + "..., " +
                             HumanBytes(patch.size));
    report.lines.push_back("it would write, in this order:");
  }
  for (size_t i = 0; dry && i < publication.writes.size(); ++i)
    report.lines.push_back("  " + std::to_string(i + 1) + ". " + publication.writes[i]);
  if (!publication.rolledBackTo.empty())
    report.lines.push_back("rollback to " + publication.rolledBackTo + ": a device on " + publication.rolledBackTo +
                           " downloads " + HumanBytes(static_cast<std::int64_t>(publication.rolledBackDownloadBytes)) +
                           " (" + CountText(publication.rolledBackDownloadFiles, "file", "files") +
                           ", each a patch that rebuilds the bytes it holds where one is smaller)");
  if (publication.imageWritten)
    report.lines.push_back("image of " + options.product + " " + options.version + " in " + options.image.string());
  return report;
}

}  // namespace tools
