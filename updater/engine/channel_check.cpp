// The check of a device that follows a channel: the channel's manifest and the default
// one, and the newer release of the two that is offered to this device.
#include "platform/settings.h"
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/channel.h"
#include "updater/formats/version_order.h"
#include "updater/log/activity_log_writer.h"

namespace engine {

std::u16string ChannelFromSettings() {
  const std::optional<std::string> channel = platform::SettingsFromEnvironment().channel;
  if (!channel || !formats::IsChannelName(*channel)) return {};
  return platform::Widen(*channel);
}

}  // namespace engine

namespace {

// The release a manifest offers, by the highest version among its entries.
std::u16string HighestVersion(const CUpdaterDoc& doc) {
  std::u16string highest;
  auto take = [&](const CFileRecord& record) {
    if (highest.empty() || formats::CompareVersions(record.m_strVersion, highest) > 0) highest = record.m_strVersion;
  };
  for (const CFileRecord& r : *doc.m_pBinList) take(r);
  for (const CDepFileRecord& r : *doc.m_pCfgList) take(r.m_file);
  for (const CDepFileRecord& r : *doc.m_pUsrList) take(r.m_file);
  for (const CCvrFileRecord& r : *doc.m_pCvrList) take(r.m_file);
  return highest;
}

}  // namespace

platform::Status CUpdaterDoc::FetchProductManifest() {
  m_productServerName = m_strProduct;
  const std::u16string folder = m_strServerPath + m_strProduct + u"/";
  auto takeDefault = [&]() -> platform::Status {
    if (platform::Status fetched = FetchManifest(folder, m_strProduct); !fetched.ok() || m_bManifestError) return fetched;
    HoldBackUnofferedRelease(m_strProduct);
    return platform::Status::Ok();
  };
  if (m_options.channel.empty()) return takeDefault();

  // The default's first (asked beside the client's own manifest), then the channel's: a
  // tester's device is mostly ahead, and the manifest read last is the one taken.
  if (platform::Status fetched = FetchManifest(folder, m_strProduct); !fetched.ok() || m_bManifestError) return fetched;
  struct Release {
    std::u16string version;
    bool offered = false;
  };
  const Release onDefault{HighestVersion(*this), ReleaseOffered(m_strProduct)};
  const std::u16string channelName = formats::ChannelServerName(m_strProduct, m_options.channel);
  const platform::Status fetched = FetchManifest(m_strServerPath + channelName + u"/", channelName);
  // A channel the server does not answer for (404, or any status but success) has no
  // publication: the device takes the default's. Anything else fails as it would there.
  if (!fetched.ok() && fetched.error().kind() != platform::ErrorKind::HttpStatus) return fetched;
  if (fetched.ok() && m_bManifestError) return fetched;
  std::optional<Release> onChannel;
  if (fetched.ok()) onChannel = Release{HighestVersion(*this), ReleaseOffered(channelName)};
  const bool channelAhead = onChannel && onChannel->offered &&
                            (!onDefault.offered || formats::CompareVersions(onChannel->version, onDefault.version) > 0);
  auto offers = [](const Release& release) {
    return release.version + (release.offered ? u"" : u" (not to this device)");
  };
  activity::WriteLog(m_device, m_strProduct + u": channel " + m_options.channel + u" " +
                                   (onChannel ? u"offers " + offers(*onChannel) : std::u16string(u"has no publication")) +
                                   u", the default " + offers(onDefault) + u": " +
                                   (channelAhead ? u"the channel's is taken" : u"the default's is taken"));
  if (channelAhead) {
    m_productServerName = channelName;
    return platform::Status::Ok();
  }
  // Back to the default's manifest, which passes every rule again.
  return takeDefault();
}
