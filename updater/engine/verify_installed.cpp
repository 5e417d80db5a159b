#include "updater/engine/verify_installed.h"

#include <unordered_map>

#include "platform/text.h"
#include "updater/engine/kept_manifests.h"
#include "updater/engine/refused_versions.h"
#include "updater/engine/server_file_url.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/manifest.h"
#include "updater/formats/reserved_names.h"
#include "updater/verify/digest.h"

namespace engine {

platform::Result<VerifyReport> VerifyInstalled(const platform::Device& device, const std::u16string& clientFolder,
                                               const std::u16string& server, const std::u16string& serverFolder,
                                               const std::u16string& productFolder) {
  std::u16string appDir = clientFolder;
  if (appDir.empty() || appDir.back() != u'\\') appDir += u'\\';
  const std::optional<KeptCopy> kept =
      KeptManifests().Load(device, appDir, serverFolder, ServerFileUrl(server, serverFolder, formats::kManifestName));
  if (!kept)
    return platform::Error(platform::ErrorKind::NotFound,
                           "no manifest accepted from " + platform::Narrow(server + serverFolder) + " is kept");
  const formats::ManifestContent manifest = formats::ParseManifestText(kept->manifest);
  if (manifest.digests.empty())
    return platform::Error(platform::ErrorKind::Malformed, "the last accepted manifest lists no sizes and digests");
  std::unordered_map<std::u16string, const formats::FileDigest*> digests;
  for (const formats::FileDigest& digest : manifest.digests) digests.emplace(digest.serverFile, &digest);

  const std::u16string versionFile = productFolder + u"\\" + std::u16string(formats::kInstalledVersionsName);
  const platform::Result<std::string> installedBytes = device.ReadFile(versionFile);
  if (!installedBytes.ok()) return installedBytes.error();
  std::unordered_map<std::u16string, std::u16string> installed;  // version by place
  for (const CFileRecord& record : formats::ParseInstalledVersions(*installedBytes).files)
    installed[InstalledPlace(productFolder, record)] = record.m_strVersion;

  VerifyReport report;
  auto check = [&](const CFileRecord& entry) {
    const std::u16string place = InstalledPlace(productFolder, entry);
    const auto claimed = installed.find(place);
    if (claimed == installed.end() || claimed->second != platform::AsciiLowered(entry.m_strVersion)) return;
    const auto digest = digests.find(platform::AsciiLowered(entry.m_strName));
    if (digest == digests.end()) return;
    ++report.checked;
    verify::Sha256Stream stream;
    std::int64_t size = 0;
    const platform::Status read = device.ReadFileInBlocks(place, [&](std::string_view block) {
      stream.Add(block);
      size += static_cast<std::int64_t>(block.size());
    });
    std::string why;
    if (!read.ok())
      why = read.kind() == platform::ErrorKind::NotFound ? "it is missing" : read.message();
    else if (size != digest->second->size)
      why = "it holds " + std::to_string(size) + " bytes, the manifest lists " + std::to_string(digest->second->size);
    else if (stream.FinishHex() != digest->second->sha256)
      why = "its SHA-256 is not the one the manifest lists";
    if (!why.empty()) report.differences.push_back({InstalledPath(productFolder, entry), entry, why});
  };
  for (const CFileRecord& entry : manifest.bin) check(entry);
  for (const CDepFileRecord& entry : manifest.cfg) check(entry.m_file);
  for (const CDepFileRecord& entry : manifest.usr) check(entry.m_file);
  for (const CCvrFileRecord& entry : manifest.cvr) check(entry.m_file);
  return report;
}

}  // namespace engine
