// updater-publish: writes a product's folder for the update server from its release
// files and layout: the files and update.info. Publishing over an earlier release
// keeps the version of every file whose bytes did not change, so that devices do not
// fetch it again. Optionally writes an installation image of the release for a device.
//
//   updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR
//                   [--image DIR --folder "\Program Files\NAME"]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/device.h"
#include "platform/text.h"
#include "tools/release_layout.h"
#include "updater/formats/manifest.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path release, layout, serverRoot, image;
  std::string product, version, folder;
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

// Writes through a device rooted at the folder, so that files are replaced whole.
bool WriteWhole(const fs::path& folder, const std::string& name, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  platform::Device target(folder);
  return target.WriteFileAtomically(u"\\" + platform::Widen(name), bytes).ok();
}

}  // namespace

int main(int argc, char** argv) {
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
    else if (arg == "--help") {
      std::printf("usage: updater-publish --release DIR --layout FILE --product NAME --version V --server-root DIR\n"
                  "                       [--image DIR --folder \"\\Program Files\\NAME\"]\n");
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
  const std::optional<std::string> layoutText = ReadBytes(o.layout);
  if (!layoutText) return Fail("cannot read the layout " + o.layout.string());
  const LayoutResult parsed = ParseReleaseLayout(*layoutText);
  if (!parsed.error.empty()) return Fail(o.layout.string() + ": " + parsed.error);
  const ReleaseLayout& layout = parsed.layout;

  const fs::path folder = o.serverRoot / "auto_update" / o.product;
  // What the server holds now: the versions of its manifest.
  std::map<std::u16string, std::u16string> published;
  if (std::optional<std::string> old = ReadBytes(folder / "update.info")) {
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

  for (const auto& [name, bytes] : files)
    if (ReadBytes(folder / name) != bytes && !WriteWhole(folder, name, bytes))
      return Fail("cannot write " + (folder / name).string());
  if (!WriteWhole(folder, "update.info", manifest)) return Fail("cannot write " + (folder / "update.info").string());
  std::printf("published %s %s in %s\n", o.product.c_str(), o.version.c_str(), folder.c_str());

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
