// updater-publish: writes a product's folder for the update server from its release
// files and layout: the files and update.info. Publishing over an earlier release
// keeps the version of every file whose bytes did not change, so that devices do not
// fetch it again. Optionally writes an installation image of the release for a device.
// update.info also lists every published file's size and SHA-256 and a serial that grows
// with every publication; with a secret key, update.info.minisig signs it.
//
//   updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR
//                   [--image DIR --folder "\Program Files\NAME"] [--secret-key FILE] [--expires DAYS]
//   updater-publish keygen --secret-key FILE --public-key FILE
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/device.h"
#include "platform/text.h"
#include "tools/release_layout.h"
#include "updater/formats/manifest.h"
#include "updater/formats/reserved_names.h"
#include "updater/verify/digest.h"
#include "updater/verify/keys.h"
#include "updater/verify/serial.h"
#include "updater/verify/signature.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path release, layout, serverRoot, image, secretKey;
  std::string product, version, folder, expires;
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

const char* GroupTag(const std::string& kind) {
  if (kind == "bin") return "<group_bin>";
  if (kind == "db") return "<group_db>";
  if (kind == "user") return "<group_user>";
  return "<group_int>";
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
  const verify::Outcome<verify::KeyPair> pair = verify::GenerateKeyPair();
  if (!pair.ok()) return Fail(pair.problem().message());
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
    else if (arg == "--expires") o.expires = value();
    else if (arg == "--help") {
      std::printf("usage: updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR\n"
                  "                       [--image DIR --folder \"\\Program Files\\NAME\"] [--secret-key FILE] [--expires DAYS]\n"
                  "       updater-publish keygen --secret-key FILE --public-key FILE\n"
                  "--secret-key signs update.info into update.info.minisig (an unencrypted key in minisign's format);\n"
                  "--expires DAYS tells clients that check signatures to refuse the manifest after that many days.\n\n"
                  "%s",
                  kLayoutFormatHelp);
      return 0;
    } else {
      return Fail("unknown argument " + arg + " (see --help)");
    }
  }
  if (o.release.empty() || o.layout.empty() || o.product.empty() || o.version.empty() || o.serverRoot.empty())
    return Fail("--release, --layout, --product, --version and --server-root are needed (see --help)");
  if (std::string why = CheckPlainName(o.product, "the product"); !why.empty()) return Fail(why);
  if (std::string why = CheckVersion(o.version); !why.empty()) return Fail(why);
  if (!o.image.empty() && o.folder.empty()) return Fail("--image needs --folder, the product's folder on the device");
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
    verify::Outcome<verify::SecretKey> key = verify::ParseSecretKeyFile(*keyText);
    if (!key.ok()) return Fail(o.secretKey.string() + ": " + key.problem().message());
    secretKey = std::move(key).value();
  }
  const std::optional<std::string> layoutText = ReadBytes(o.layout);
  if (!layoutText) return Fail("cannot read the layout " + o.layout.string());
  const LayoutResult parsed = ParseReleaseLayout(*layoutText);
  if (!parsed.error.empty()) return Fail(o.layout.string() + ": " + parsed.error);
  const ReleaseLayout& layout = parsed.layout;

  const fs::path folder = o.serverRoot / "auto_update" / o.product;
  // What the server holds now: the versions of its manifest.
  std::map<std::u16string, std::u16string> published;
  std::optional<uint64_t> previousSerial;
  if (std::optional<std::string> old = ReadBytes(folder / "update.info")) {
    previousSerial = verify::ManifestSerial(*old);
    const ManifestContent content = ParseManifestText(*old);
    for (const CFileRecord& r : content.bin) published[r.m_strName] = r.m_strVersion;
    for (const CDepFileRecord& r : content.cfg) published[r.m_file.m_strName] = r.m_file.m_strVersion;
    for (const CDepFileRecord& r : content.usr) published[r.m_file.m_strName] = r.m_file.m_strVersion;
    for (const CCvrFileRecord& r : content.cvr) published[r.m_file.m_strName] = r.m_file.m_strVersion;
  }

  // Each file's version: kept where the bytes on the server are the release's.
  std::map<std::string, std::string> versions;
  std::map<std::string, std::string> files;  // name -> bytes to publish
  for (const LayoutEntry& entry : layout.entries) {
    for (const std::string& name : {entry.name, entry.serverFile}) {
      if (IsReservedFileName(platform::Widen(name)))
        return Fail("the file \"" + name + "\" has a name that the client itself uses for its own files (" +
                    ReservedNamesText() + ", and its temporary files)");
      if (name.empty() || files.count(name)) continue;
      const std::optional<std::string> bytes = ReadBytes(o.release / name);
      if (!bytes) return Fail("the release has no file " + (o.release / name).string());
      files[name] = *bytes;
    }
    const std::u16string lower = platform::AsciiLowered(platform::Widen(entry.name));
    const auto old = published.find(lower);
    const std::optional<std::string> onServer = ReadBytes(folder / entry.name);
    versions[entry.name] = old != published.end() && onServer == files[entry.name] ? platform::Narrow(old->second)
                                                                                    : o.version;
  }

  std::string manifest = "<ver>" + layout.clientVersion + "\r\n";
  if (layout.postResetCopy) manifest += "<postresetcopy>\r\n";
  for (const LayoutGroup& group : layout.groups)
    manifest += std::string(GroupTag(group.kind)) + "\r\n<label>" + group.label + "\r\n";
  for (const LayoutEntry& entry : layout.entries) {
    manifest += "<" + entry.kind + ">" + entry.dir + entry.name + " " + versions[entry.name];
    if (!entry.serverFile.empty()) manifest += " " + entry.serverFile;
    for (const std::string& need : entry.needs) {
      const auto found = versions.find(need);
      if (found == versions.end()) return Fail(entry.name + " needs " + need + ", which the layout does not list");
      manifest += " " + need + " " + found->second;
    }
    manifest += "\r\n";
  }
  // What a client that checks signatures compares: each file as it requests it, its size
  // and digest; the serial that must not go back; when the manifest stops being good.
  for (const auto& [name, bytes] : files)
    manifest += "<sha256>" + name + " " + std::to_string(bytes.size()) + " " + verify::Sha256Hex(bytes) + "\r\n";
  const std::time_t now = std::time(nullptr);
  const verify::Outcome<uint64_t> serial = verify::NextSerial(previousSerial, now);
  if (!serial.ok()) return Fail((folder / "update.info").string() + ": " + serial.problem().message());
  manifest += "<serial>" + std::to_string(*serial) + "\r\n";
  if (expiresDays > 0) manifest += "<expires>" + verify::UtcTimestamp(now + std::time_t{expiresDays} * 86400) + "\r\n";
  std::optional<std::string> signature;
  if (secretKey) {
    const verify::Outcome<verify::SignatureFile> signed_ =
        verify::Sign(*secretKey, manifest, "timestamp:" + std::to_string(now) + "\tfile:update.info");
    if (!signed_.ok()) return Fail("cannot sign update.info: " + signed_.problem().message());
    signature = verify::WriteSignatureFile(*signed_);
  }

  std::error_code created;
  fs::create_directories(folder, created);
  const platform::Device server(folder);
  for (const auto& [name, bytes] : files)
    if (ReadBytes(folder / name) != bytes && !WriteWhole(server, name, bytes))
      return Fail("cannot write " + (folder / name).string());
  if (!WriteWhole(server, "update.info", manifest)) return Fail("cannot write " + (folder / "update.info").string());
  if (signature) {
    if (!WriteWhole(server, "update.info.minisig", *signature))
      return Fail("cannot write " + (folder / "update.info.minisig").string());
  } else if (std::error_code ec; fs::remove(folder / "update.info.minisig", ec)) {
    // A signature of an earlier manifest would not match this one.
    std::printf("removed the earlier update.info.minisig: this publication is not signed\n");
  }
  std::printf("published %s %s (serial %llu%s) in %s\n", o.product.c_str(), o.version.c_str(),
              static_cast<unsigned long long>(*serial), signature ? ", signed" : "", folder.c_str());

  if (!o.image.empty()) {
    // The release as installed on a device: files at their places, and version.info.
    platform::Device image(o.image);
    std::string versionFile = "<VER>0.01\r\n";
    for (const LayoutEntry& entry : layout.entries) {
      std::string target = entry.dir.empty() ? o.folder + "\\" : entry.dir[0] == '\\' ? entry.dir : o.folder + "\\" + entry.dir;
      fs::create_directories(image.HostPath(platform::Widen(target)));
      if (!image.WriteFile(platform::Widen(target + entry.name), files[entry.name]).ok())
        return Fail("cannot write the image " + o.image.string());
      versionFile += "<FILE>" + entry.dir + entry.name + "\t" + versions[entry.name] + "\r\n";
    }
    fs::create_directories(image.HostPath(platform::Widen(o.folder)));
    if (!image.WriteFile(platform::Widen(o.folder + "\\version.info"), versionFile).ok())
      return Fail("cannot write the image " + o.image.string());
    std::printf("image of %s %s in %s\n", o.product.c_str(), o.version.c_str(), o.image.c_str());
  }
  return 0;
}
