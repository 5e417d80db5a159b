// The files the system keeps for itself, in "\windows\temp", in the client's own folder
// and in a product's folder. A product file of such a name would be downloaded or
// installed over one of them (a product entry "version.info" would become the
// product's installed-versions record), so neither the publisher nor the client
// takes a file of any of these names, wherever it would go. Every check derives from
// this one list; a file the system starts to keep joins it here.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace formats {

// In "\windows\temp": the manifest, its signature, the post-reset copy list.
inline constexpr std::u16string_view kManifestName = u"update.info";
inline constexpr std::u16string_view kManifestSignatureName = u"update.info.minisig";
// Beside it on the server: the signature by the key set's release key, which clients
// that walk key sets read as well (clients that hold only update.pub never ask for it).
inline constexpr std::u16string_view kReleaseSignatureName = u"update.info.release.minisig";
inline constexpr std::u16string_view kPostResetCopyListName = u"postresetcopy.ini";
// In the client's folder (and once in "\windows\temp"): the self-update hand-off.
inline constexpr std::u16string_view kSelfUpdateHandOffName = u"self.tmp";
// In the client's folder and in each product's: the installed-versions record.
inline constexpr std::u16string_view kInstalledVersionsName = u"version.info";
// In the client's folder: the trust anchor, the rollback record and the staged files'
// digests; in "\Windows", the device lock (platform::kDeviceLockName).
inline constexpr std::u16string_view kPublicKeyName = u"update.pub";
inline constexpr std::u16string_view kSerialRecordName = u"accepted.serials";
// Beside update.pub: the newest key set the device accepted, which replaces it as the
// anchor; beside the serials, the publication time of the newest manifest accepted.
inline constexpr std::u16string_view kKeySetName = u"update.keys";
inline constexpr std::u16string_view kClockFloorName = u"accepted.time";
// The digests the staged files were verified against, beside the client's programs
// rather than in "\windows\temp", where anyone who replaces a staged file could
// replace its digest too.
inline constexpr std::u16string_view kStagedDigestsName = u"staged.digests";

// In the client's folder: what the client keeps between runs (partial downloads with
// what they were for, the last accepted manifests with their validators). Start-up
// empties "\windows\temp", so this cannot live there; a manifest that aims a file at
// it, or into it, is refused like one aimed at any name above.
inline constexpr std::u16string_view kCacheFolderName = u"updater.cache";
// Under it: one folder each.
inline constexpr std::u16string_view kPartialDownloadsFolderName = u"partial";
inline constexpr std::u16string_view kKeptManifestsFolderName = u"manifests";
// Under it too: a server's request to be left alone until a time (server_wait.h).
inline constexpr std::u16string_view kServerWaitName = u"server.wait";
// Under it too: the device's place in the fleet for phased releases (fleet_place.h).
inline constexpr std::u16string_view kFleetPlaceName = u"fleet.place";

// Under it too: what the last updates replaced, one numbered folder each with its
// record and the old installed-versions file (kept_update.h); the installed-versions
// file a staging replaced, until the boot puts its files in place; and the versions a
// rollback refused (refused_versions.h).
inline constexpr std::u16string_view kKeptUpdatesFolderName = u"kept.updates";
inline constexpr std::u16string_view kKeptUpdateRecordName = u"kept.update";
inline constexpr std::u16string_view kKeptVersionsName = u"old.versions";
inline constexpr std::u16string_view kBootVersionsName = u"boot.versions";
inline constexpr std::u16string_view kRefusedVersionsName = u"refused.versions";

// Every name above but the cache's folders of partial downloads and kept manifests
// (common words, reserved through the cache's name), and the device lock's.
std::span<const std::u16string_view> WellKnownFileNames();

// Compared as the device compares names, ignoring ASCII case; the temporary names of
// the system's own writes count too.
bool IsReservedFileName(std::u16string_view name);

// Whether a relative path ("data\\x.dll", either separator) passes through or ends at
// such a name.
bool PathTouchesReservedName(std::u16string_view path);

// The list as a person reads it: "update.info, update.info.minisig, ...".
std::string ReservedNamesText();

}  // namespace formats
