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

std::u16string CUpdaterDoc::FirstProductFolder() const {
  const std::u16string first =
      m_options.channel.empty() ? m_strProduct : formats::ChannelServerName(m_strProduct, m_options.channel);
  return m_strServerPath + first + u"/";
}

platform::Status CUpdaterDoc::FetchProductManifest() {
  m_productServerName = m_strProduct;
  const std::u16string folder = m_strServerPath + m_strProduct + u"/";
  auto takeDefault = [&]() -> platform::Status {
    if (platform::Status fetched = FetchManifest(folder, m_strProduct); !fetched.ok() || m_bManifestError) return fetched;
    HoldBackUnofferedRelease(m_strProduct);
    return platform::Status::Ok();
  };
  if (m_options.channel.empty()) return takeDefault();

  const std::u16string channelName = formats::ChannelServerName(m_strProduct, m_options.channel);
  const std::u16string channelFolder = m_strServerPath + channelName + u"/";
  platform::Status fetched = FetchManifest(channelFolder, channelName);
  // A channel the server does not answer for (404, or any status but success) has no
  // publication: the device takes the default's. Anything else fails as it would there.
  if (!fetched.ok() && fetched.error().kind() != platform::ErrorKind::HttpStatus) return fetched;
  if (fetched.ok() && m_bManifestError) return fetched;
  struct Release {
    std::u16string version;
    bool offered = false;
  };
  std::optional<Release> onChannel;
  if (fetched.ok()) onChannel = Release{HighestVersion(*this), ReleaseOffered(channelName)};

  if (fetched = FetchManifest(folder, m_strProduct); !fetched.ok() || m_bManifestError) return fetched;
  const Release onDefault{HighestVersion(*this), ReleaseOffered(m_strProduct)};
  const bool channelAhead = onChannel && onChannel->offered &&
                            (!onDefault.offered || formats::CompareVersions(onChannel->version, onDefault.version) > 0);
  const std::u16string log = m_strProduct + u": channel " + m_options.channel + u" " +
                             (onChannel ? u"offers " + onChannel->version + (onChannel->offered ? u"" : u" (not to this device)")
                                        : u"has no publication") +
                             u", the default " + onDefault.version + (onDefault.offered ? u"" : u" (not to this device)") +
                             u": " + (channelAhead ? u"the channel's is taken" : u"the default's is taken");
  activity::WriteLog(m_device, log);
  if (!channelAhead) {
    if (!onDefault.offered) {
      m_pCurrentItem = nullptr;
      m_catalogue.ForgetEntries();
    }
    return platform::Status::Ok();
  }
  // Back to the channel's manifest, which passes every rule again.
  if (fetched = FetchManifest(channelFolder, channelName); !fetched.ok() || m_bManifestError) return fetched;
  m_productServerName = channelName;
  HoldBackUnofferedRelease(channelName);
  return platform::Status::Ok();
}
