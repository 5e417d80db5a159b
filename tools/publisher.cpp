// updater-publish: writes a product's folder for the update server from its release
// files and layout: the files and update.info. Publishing over an earlier release
// keeps the version of every file whose bytes did not change, so that devices do not
// fetch it again. Optionally writes an installation image of the release for a device.
// update.info also lists every published file's size and SHA-256 and a serial that grows
// with every publication; with a secret key, update.info.minisig signs it.
// A changed file gets a patch from each of its last three published versions, listed in
// update.info; the older versions those need are kept in SERVER-ROOT/published_versions,
// outside the folders clients ask.
// Clients ask for every server file in lower case, so the files are stored so.
//
//   updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR
//                   [--previous UPDATE.INFO] [--image DIR --folder "\Program Files\NAME"]
//                   [--secret-key FILE | --drop-signature] [--expires DAYS]
//   updater-publish keygen --secret-key FILE --public-key FILE
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/device.h"
#include "platform/text.h"
#include "tools/file_patches.h"
#include "tools/previous_publication.h"
#include "tools/release_layout.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/reserved_names.h"
#include "updater/verify/digest.h"
#include "updater/verify/keys.h"
#include "updater/verify/serial.h"
#include "updater/verify/signature.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path release, layout, serverRoot, image, secretKey, previous;
  std::string product, version, folder, expires;
  bool dropSignature = false;
};

std::optional<std::string> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "updater-publish: %s\n", message.c_str());
  return 1;
}

// The files of a folder by their lower-case names, each with every spelling it has there.
std::map<std::string, std::vector<fs::path>> SpellingsIn(const fs::path& folder) {
  std::map<std::string, std::vector<fs::path>> spellings;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) spellings[tools::ServerFileName(entry.path().filename().string())].push_back(entry.path());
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

std::string CountText(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Writes through a device rooted at the folder, so that files are replaced whole. One
// device for the whole folder: it reads the folder's names once, not once a file.
bool WriteWhole(const platform::Device& folder, const std::string& name, const std::string& bytes) {
  return folder.WriteFileAtomically(u"\\" + platform::Widen(name), bytes).ok();
}

// Writes a new key pair in minisign's formats, never over an existing file.
int KeyGen(int argc, char** argv) {
  fs::path secretPath, publicPath;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--secret-key") secretPath = value();
    else if (arg == "--public-key") publicPath = value();
    else return Fail("unknown argument " + arg + " (see --help)");
  }
  if (secretPath.empty() || publicPath.empty()) return Fail("keygen needs --secret-key FILE and --public-key FILE");
  for (const fs::path& path : {secretPath, publicPath}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return Fail(path.string() + " exists already; keygen never replaces a key");
  }
  const platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
  if (!pair.ok()) return Fail(pair.error().message());
  // The secret key is born readable by its owner only, and never over an existing file.
  for (const auto& [path, text, mode] :
       {std::tuple{secretPath, verify::WriteSecretKeyFile(pair->secretKey), 0600},
        std::tuple{publicPath, verify::WritePublicKeyFile(pair->publicKey), 0644}}) {
    std::FILE* file = nullptr;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) file = ::fdopen(fd, "wb");
    const bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = file ? std::fclose(file) == 0 : (fd < 0 || ::close(fd) == 0);
    if (!written || !closed) return Fail("cannot write " + path.string());
  }
  std::printf("key %s: secret key in %s, public key in %s\n", verify::KeyIdText(pair->publicKey.keyId).c_str(),
              secretPath.c_str(), publicPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "keygen") return KeyGen(argc, argv);
  // Alone, --version asks for the program's version; with a value it names the publication's.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("updater-publish %s\n", UPDATER_PROJECT_VERSION);
    return 0;
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--release") o.release = value();
    else if (arg == "--layout") o.layout = value();
    else if (arg == "--product") o.product = value();
    else if (arg == "--version") o.version = value();
    else if (arg == "--server-root") o.serverRoot = value();
    else if (arg == "--image") o.image = value();
    else if (arg == "--folder") o.folder = value();
    else if (arg == "--secret-key") o.secretKey = value();
    else if (arg == "--drop-signature") o.dropSignature = true;
    else if (arg == "--previous") o.previous = value();
    else if (arg == "--expires") o.expires = value();
    else if (arg == "--help") {
      std::printf("usage: updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR\n"
                  "                       [--previous UPDATE.INFO] [--image DIR --folder \"\\Program Files\\NAME\"]\n"
                  "                       [--secret-key FILE | --drop-signature] [--expires DAYS]\n"
                  "       updater-publish keygen --secret-key FILE --public-key FILE\n"
                  "       updater-publish --version   (alone: the program's version)\n"
                  "--previous takes the last published update.info (a copy of the live server's) when the server\n"
                  "folder is a fresh one, so that files whose bytes did not change keep their versions;\n"
                  "--secret-key signs update.info into update.info.minisig (an unencrypted key in minisign's format);\n"
                  "a product published signed stays signed: --drop-signature publishes it unsigned all the same;\n"
                  "--expires DAYS tells clients that check signatures to refuse the manifest after that many days.\n"
                  "Versions must come after the published one in the devices' order: character by character\n"
                  "(1.10 comes before 1.9, 10.0 before 9.99).\n\n"
                  "%s",
                  tools::kLayoutFormatHelp);
      return 0;
    } else {
      return Fail("unknown argument " + arg + " (see --help)");
    }
  }
  if (o.release.empty() || o.layout.empty() || o.product.empty() || o.version.empty() || o.serverRoot.empty())
    return Fail("--release, --layout, --product, --version and --server-root are needed (see --help)");
  if (std::string why = tools::CheckPlainName(o.product, "the product"); !why.empty()) return Fail(why);
  if (std::string why = tools::CheckVersion(o.version); !why.empty()) return Fail(why);
  if (!o.image.empty() && o.folder.empty()) return Fail("--image needs --folder, the product's folder on the device");
  if (o.dropSignature && !o.secretKey.empty()) return Fail("--drop-signature and --secret-key exclude each other");
  int expiresDays = -1;
  if (!o.expires.empty()) {
    const auto [end, error] = std::from_chars(o.expires.data(), o.expires.data() + o.expires.size(), expiresDays);
    if (error != std::errc() || end != o.expires.data() + o.expires.size() || expiresDays <= 0 || expiresDays > 36500)
      return Fail("--expires takes a number of days from 1 to 36500, not \"" + o.expires + "\"");
  }
  std::optional<verify::SecretKey> secretKey;
  if (!o.secretKey.empty()) {
    const std::optional<std::string> keyText = ReadBytes(o.secretKey);
    if (!keyText) return Fail("cannot read the secret key " + o.secretKey.string());
    platform::Result<verify::SecretKey> key = verify::ParseSecretKeyFile(*keyText);
    if (!key.ok()) return Fail(o.secretKey.string() + ": " + key.error().message());
    secretKey = std::move(key).value();
  }
  const std::optional<std::string> layoutText = ReadBytes(o.layout);
  if (!layoutText) return Fail("cannot read the layout " + o.layout.string());
  const tools::LayoutResult parsed = tools::ParseReleaseLayout(*layoutText);
  if (!parsed.error.empty()) return Fail(o.layout.string() + ": " + parsed.error);
  const tools::ReleaseLayout& layout = parsed.layout;

  const fs::path folder = o.serverRoot / "auto_update" / o.product;
  // The publication this one follows: the folder's manifest, or the one given.
  const fs::path previousPath = o.previous.empty() ? folder / "update.info" : o.previous;
  tools::PreviousPublication previous;
  fs::path previousSignature;
  for (const fs::path& path : {fs::path(previousPath.string() + ".minisig"), folder / "update.info.minisig"})
    if (std::error_code ec; previousSignature.empty() && fs::exists(path, ec)) previousSignature = path;
  if (std::optional<std::string> old = ReadBytes(previousPath))
    previous = tools::ReadPreviousPublication(*old, previousPath.string());
  else if (!o.previous.empty())
    return Fail("cannot read the previous manifest " + o.previous.string());
  previous.isSigned = !previousSignature.empty();
  // Devices that hold the publisher's key refuse every manifest without its signature.
  if (previous.isSigned && !secretKey && !o.dropSignature)
    return Fail("the last publication of " + o.product + " is signed (" + previousSignature.string() +
                "), and devices that hold its public key refuse an unsigned manifest: give --secret-key, or "
                "--drop-signature to publish it unsigned all the same");
  const std::map<std::string, std::vector<fs::path>> spellings = SpellingsIn(folder);
  // The bytes the folder holds under a name, in any spelling.
  auto onServer = [&](const std::string& serverName) -> std::optional<std::string> {
    const auto found = spellings.find(serverName);
    return found == spellings.end() ? std::nullopt : ReadBytes(found->second.front());
  };
  // Whether a file is the one published before: its digest in the manifest, or where the
  // manifest lists none, the bytes the folder holds.
  auto unchanged = [&](const std::string& serverName, const std::string& bytes) {
    const auto old = previous.files.find(serverName);
    if (old == previous.files.end()) return false;
    if (!old->second.sha256.empty())
      return old->second.size == static_cast<std::int64_t>(bytes.size()) && old->second.sha256 == verify::Sha256Hex(bytes);
    return onServer(serverName) == bytes;
  };

  // Each file's version: kept where its bytes are the published ones.
  enum class Change { New, Changed, Kept };
  struct ReleaseFile {
    std::string releaseName, bytes;
    Change change = Change::New;
    bool downloaded = false;  // an entry's own file, not only a size stand-in
  };
  std::map<std::string, std::string> versions;
  std::map<std::string, ReleaseFile> files;  // by server name
  for (const tools::LayoutEntry& entry : layout.entries) {
    for (const std::string& name : {entry.name, entry.serverFile}) {
      if (formats::IsReservedFileName(platform::Widen(name)))
        return Fail("the file \"" + name + "\" has a name that the client itself uses for its own files (" +
                    formats::ReservedNamesText() + ", and its temporary files)");
      if (tools::HasPatchFileShape(name))
        return Fail("the file \"" + name + "\" has a name that begins as the names of patches do (" +
                    std::string(formats::kPatchFilePrefix) + "...); patches share the product's server folder");
      if (name.empty()) continue;
      const std::string serverName = tools::ServerFileName(name);
      if (const auto found = files.find(serverName); found != files.end()) {
        if (found->second.releaseName != name)
          return Fail("the release files " + found->second.releaseName + " and " + name +
                      " differ only in letter case; clients ask the server for both as " + serverName);
        continue;
      }
      const std::optional<std::string> bytes = ReadBytes(o.release / name);
      if (!bytes) return Fail("the release has no file " + (o.release / name).string());
      const auto old = previous.files.find(serverName);
      files[serverName] = {name, *bytes, old == previous.files.end() ? Change::New
                                         : unchanged(serverName, *bytes) ? Change::Kept
                                                                        : Change::Changed};
    }
    ReleaseFile& file = files[tools::ServerFileName(entry.name)];
    const auto old = previous.files.find(tools::ServerFileName(entry.name));
    if (old == previous.files.end() || old->second.version.empty()) file.change = Change::New;
    file.downloaded = true;
    versions[entry.name] = file.change == Change::Kept ? old->second.version : o.version;
  }
  size_t counts[3] = {0, 0, 0};
  std::uint64_t downloadBytes = 0;
  size_t downloadFiles = 0;
  for (const auto& [serverName, file] : files) {
    ++counts[static_cast<int>(file.change)];
    if (file.downloaded && file.change != Change::Kept) {
      downloadBytes += file.bytes.size();
      ++downloadFiles;
    }
  }
  if (const platform::Status order = tools::CheckVersionOrder(o.version, previous.highestVersion, counts[0] + counts[1] > 0);
      !order.ok())
    return Fail(order.message() + " (published in " + previous.source + ")");
  if (previous.source.empty())
    std::fprintf(stderr,
                 "updater-publish: WARNING: %s holds no update.info and no --previous was given: every file gets "
                 "version %s, so devices that hold an earlier publication of %s download every file again. Right "
                 "for a first publication; else give --previous with the live server's update.info.\n",
                 folder.c_str(), o.version.c_str(), o.product.c_str());

  // Patches to each changed file devices download, from the versions they may hold: the
  // one the server folder holds (when its bytes are the published ones) and the older
  // ones kept beside it. A file published unchanged keeps the patches listed for it.
  const tools::KeptVersions kept(o.serverRoot / "published_versions" / o.product);
  struct Replaced {
    std::string serverName, bytes;
  };
  std::vector<Replaced> replaced;  // the versions the server folder holds, to keep
  std::vector<tools::MadePatch> patches;
  std::vector<formats::FilePatch> patchLines;
  size_t patchesDropped = 0, patchesCarried = 0;
  for (const auto& [name, file] : files) {
    if (!file.downloaded) continue;
    if (file.change == Change::Kept) {
      for (const formats::FilePatch& line : previous.patches) {
        if (platform::Narrow(line.serverFile) != name) continue;
        std::error_code ec;
        const fs::path patchPath = folder / platform::Narrow(line.patchFile);
        if (tools::HasPatchFileShape(platform::Narrow(line.patchFile)) && fs::is_regular_file(patchPath, ec) &&
            fs::file_size(patchPath, ec) == static_cast<std::uintmax_t>(line.size)) {
          patchLines.push_back(line);
          ++patchesCarried;
        }
      }
      continue;
    }
    if (file.change != Change::Changed) continue;
    std::vector<tools::FileVersion> references;
    const tools::PublishedFile& published = previous.files.at(name);
    if (std::optional<std::string> served = onServer(name)) {
      std::string sha256 = verify::Sha256Hex(*served);
      if (published.sha256.empty() || sha256 == published.sha256) {
        references.push_back({std::move(sha256), *served});
        replaced.push_back({name, std::move(*served)});
      }
    }
    for (tools::FileVersion& older : kept.Newest(name, tools::kPatchesPerFile - 1)) references.push_back(std::move(older));
    platform::Result<tools::FilePatches> made = tools::MakeFilePatches(name, references, file.bytes);
    if (!made.ok()) return Fail(made.error().Describe());
    patchesDropped += made->dropped;
    for (tools::MadePatch& patch : made->kept) {
      patchLines.push_back(patch.line);
      patches.push_back(std::move(patch));
    }
  }
  // What a device on the last publication downloads: the patch from its version where
  // there is one, else the whole file.
  for (const auto& [name, file] : files) {
    if (!file.downloaded || file.change != Change::Changed) continue;
    const std::string& from = previous.files.at(name).sha256;
    for (const tools::MadePatch& patch : patches)
      if (platform::Narrow(patch.line.serverFile) == name && patch.line.fromSha256 == from) {
        downloadBytes -= file.bytes.size() - patch.bytes.size();
        break;
      }
  }

  formats::ManifestDraft draft;
  draft.clientVersion = layout.clientVersion;
  draft.postResetCopy = layout.postResetCopy;
  for (const tools::LayoutGroup& group : layout.groups)
    draft.groups.push_back({formats::GroupKindNamed(group.kind).value_or(formats::kindCvr), group.label});
  for (const tools::LayoutEntry& entry : layout.entries) {
    formats::ManifestEntryLine& line = draft.entries.emplace_back();
    line.kind = formats::EntryKindNamed(entry.kind).value_or(formats::kindBin);
    line.path = entry.dir + entry.name;
    line.version = versions[entry.name];
    line.serverFile = entry.serverFile;
    for (const std::string& need : entry.needs) {
      const auto found = versions.find(need);
      if (found == versions.end()) return Fail(entry.name + " needs " + need + ", which the layout does not list");
      line.needs.emplace_back(need, found->second);
    }
  }
  // What a client that checks signatures compares: each file as it requests it, its size
  // and digest; the serial that must not go back; when the manifest stops being good.
  for (const auto& [name, file] : files)
    draft.digests.push_back({platform::Widen(name), static_cast<std::int64_t>(file.bytes.size()), verify::Sha256Hex(file.bytes)});
  draft.patches = patchLines;
  const std::time_t now = std::time(nullptr);
  const platform::Result<uint64_t> serial = verify::NextSerial(previous.serial, now);
  if (!serial.ok()) return Fail(previous.source + ": " + serial.error().message());
  draft.serial = *serial;
  draft.product = o.product;
  if (expiresDays > 0) draft.expires = now + std::time_t{expiresDays} * 86400;
  const std::string manifest = formats::FormatManifestText(draft);
  std::optional<std::string> signature;
  if (secretKey) {
    const platform::Result<verify::SignatureFile> signed_ =
        verify::Sign(*secretKey, manifest, "timestamp:" + std::to_string(now) + "\tfile:update.info");
    if (!signed_.ok()) return Fail("cannot sign update.info: " + signed_.error().message());
    signature = verify::WriteSignatureFile(*signed_);
  }

  std::error_code created;
  fs::create_directories(folder, created);
  for (const auto& [name, found] : spellings)
    if (files.count(name) && !RenameToServerName(folder, name, found))
      return Fail("cannot rename " + found.front().string() + " to " + name + ", the name clients ask for");
  // The versions this publication replaces are kept before the server folder stops
  // holding them.
  for (const Replaced& old : replaced)
    if (platform::Status keptOld = kept.Keep(old.serverName, *serial, old.bytes, tools::kPatchesPerFile - 1); !keptOld.ok())
      return Fail("cannot keep the published version of " + old.serverName + " in " + kept.folder().string() + ": " +
                  keptOld.error().Describe());
  const platform::Device server(folder);
  for (const tools::MadePatch& patch : patches) {
    const std::string name = platform::Narrow(patch.line.patchFile);
    if (ReadBytes(folder / name) != patch.bytes && !WriteWhole(server, name, patch.bytes))
      return Fail("cannot write " + (folder / name).string());
  }
  for (const auto& [name, file] : files)
    if (ReadBytes(folder / name) != file.bytes && !WriteWhole(server, name, file.bytes))
      return Fail("cannot write " + (folder / name).string());
  if (!WriteWhole(server, "update.info", manifest)) return Fail("cannot write " + (folder / "update.info").string());
  if (signature) {
    if (!WriteWhole(server, "update.info.minisig", *signature))
      return Fail("cannot write " + (folder / "update.info.minisig").string());
  } else if (std::error_code ec; fs::remove(folder / "update.info.minisig", ec)) {
    // A signature of an earlier manifest would not match this one.
    std::printf("removed the earlier update.info.minisig: this publication is not signed\n");
  }
  // Patches that update.info no longer lists serve nobody.
  std::set<std::string> listed;
  std::error_code ec;
  for (const formats::FilePatch& line : patchLines) listed.insert(platform::Narrow(line.patchFile));
  for (const auto& [name, found] : SpellingsIn(folder))
    if (tools::HasPatchFileShape(name) && !listed.count(name))
      for (const fs::path& path : found) fs::remove(path, ec);
  std::printf("published %s %s (serial %llu%s) in %s\n", o.product.c_str(), o.version.c_str(),
              static_cast<unsigned long long>(*serial), signature ? ", signed" : "", folder.c_str());
  const std::string device =
      previous.highestVersion.empty() ? "a device without " + o.product : "a device on " + previous.highestVersion;
  std::printf("files: %zu new, %zu changed, %zu kept; %s downloads %s (%s)\n", counts[0], counts[1], counts[2],
              device.c_str(), CountText(downloadBytes, "byte", "bytes").c_str(),
              CountText(downloadFiles, "file", "files").c_str());
  std::printf("patches: %s written, %zu not smaller than half their file dropped, %zu listed again\n",
              CountText(patches.size(), "patch", "patches").c_str(), patchesDropped, patchesCarried);

  if (!o.image.empty()) {
    // The release as installed on a device: files at their places, and version.info.
    platform::Device image(o.image);
    CFileList installed;
    for (const tools::LayoutEntry& entry : layout.entries) {
      std::string target = entry.dir.empty() ? o.folder + "\\" : entry.dir[0] == '\\' ? entry.dir : o.folder + "\\" + entry.dir;
      fs::create_directories(image.HostPath(platform::Widen(target)));
      if (!image.WriteFile(platform::Widen(target + entry.name), files[tools::ServerFileName(entry.name)].bytes).ok())
        return Fail("cannot write the image " + o.image.string());
      CFileRecord& record = installed.AddTail(std::make_unique<CFileRecord>());
      record.m_strDir = platform::Widen(entry.dir);
      record.m_strName = platform::Widen(entry.name);
      record.m_strVersion = platform::Widen(versions[entry.name]);
    }
    fs::create_directories(image.HostPath(platform::Widen(o.folder)));
    if (!image.WriteFile(platform::Widen(o.folder + "\\version.info"), formats::FormatInstalledVersions(u"0.01", nullptr, &installed)).ok())
      return Fail("cannot write the image " + o.image.string());
    std::printf("image of %s %s in %s\n", o.product.c_str(), o.version.c_str(), o.image.c_str());
  }
  return 0;
}
