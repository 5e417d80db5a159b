// The update document: the engine's single state object. It holds the settings, the
// product to update, the catalogue lists and the flags that the screens, dialogs and
// workers share. Flags are atomics because workers and the user-interface thread
// read and write them without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/device.h"
#include "updater/engine/catalogue.h"
#include "updater/engine/document_options.h"
#include "updater/engine/installation_state.h"
#include "updater/engine/manifest_check.h"
#include "updater/engine/phasing.h"
#include "updater/engine/trust_state.h"
#include "updater/engine/updater_ui.h"
#include "updater/formats/manifest.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/records.h"
#include "updater/resources/string_table.h"
#include "updater/staging/pending_staged_files.h"
#include "updater/staging/temp_folder.h"
#include "updater/transfer/http_downloader.h"
#include "updater/transfer/retry_policy.h"
#include "updater/transfer/transfer_set.h"
#include "updater/verify/keys.h"

namespace engine {

inline constexpr std::u16string_view kBootShortcutName = u"\\Updater copy.lnk";

class DownloadRun;

}  // namespace engine

class CUpdaterDoc {
  // The manifest's lists, the groups and the update list, as one value. The members that
  // name its parts below refer into it, so it is made before them.
  engine::Catalogue m_catalogue;

 public:
  // The command line is the program's arguments as the device passes them: one line,
  // without the program's name. `options` are the project's own settings of the run.
  CUpdaterDoc(const platform::Device& device, const StringTable& strings, IUpdaterUi& ui,
              std::u16string commandLine, engine::DocumentOptions options = {});
  CUpdaterDoc(const CUpdaterDoc&) = delete;
  CUpdaterDoc& operator=(const CUpdaterDoc&) = delete;
  ~CUpdaterDoc();

  // Start-up, and again on the new-document command. False ends the program: after
  // an empty self.tmp, or with m_bError and m_strError set when the client cannot
  // find itself on the device.
  bool OnNewDocument();
  bool ReadCommandLine();

  // Reads "\windows\temp\update.info" into the entry lists and groups.
  void ParseManifest();

  // Signed updates: the trust anchor is read at the start of every check; without it
  // the road is the unsigned one. A failure names what was refused and why.
  platform::Status LoadTrustAnchor();
  // True where neither the key nor the record of accepted serials is there: the run
  // takes updates that are not verified, and says so.
  bool UpdatesUnverified() const;
  // What the trust state trusts; the download of each file must match it.
  const engine::TrustState& Trust() const { return m_trust; }
  // The manifest's lists, the groups and the update list; a test sets them up here.
  engine::Catalogue& Catalogue() { return m_catalogue; }
  // What the download of an item must bring.
  engine::FetchExpectation DownloadExpectation(const CUpdateItem& item) const;
  // The installed entries of D + "\version.info", or null when the file cannot be opened.
  std::unique_ptr<CFileList> ReadInstalledVersions(std::u16string_view dir);
  // The same, with what failed: the file's path and the system's reason.
  platform::Result<std::unique_ptr<CFileList>> LoadInstalledVersions(std::u16string_view dir);
  // Rewrites version.info of the product (or of the client while it updates itself).
  void WriteInstalledVersions();
  static std::string ToNarrowText(std::u16string_view text);

  // Transfers: one file from the server into a local folder, or a file's size.
  // An answer that does not meet the expectation fails before its body is read, or,
  // for a digest, before the file takes its name.
  // A cancel is its own outcome (cancelled()): nothing was fetched, and nothing failed.
  // A failure's message is the text shown; its cause says what failed, for the log.
  platform::Status FetchFile(const std::u16string& host, const std::u16string& serverFolder,
                             const std::u16string& fileName, const std::u16string& localFolder,
                             const engine::FetchExpectation& expect = {});
  platform::Result<std::int64_t> QueryFileSize(const std::u16string& host, const std::u16string& serverFolder,
                                               const std::u16string& fileName);

  // The update list from the manifest and the installed entries, and the selection.
  bool BuildUpdateList();
  void ApplySelection();
  // What the front ends do to the selection and the transfer, never touching either
  // directly. A group's box, and the selection that follows; true when it changed.
  bool SelectGroup(CUpdateGroup& group, bool selected);
  // The worker sees the request and ends the transfer at its next step.
  void CancelTransfer() { m_bCancel = 1; }
  // Ends the transfers running now, as a cancel would; a body being read stops.
  void CloseTransfer() { m_http.Close(); }
  // Bytes of the download that have arrived beyond the items already shown as done.
  std::int64_t BytesReceived() const;
  // Body bytes the last download phase brought over the link, so far while it runs:
  // patches as they are, a whole file fetched instead of its patch besides.
  std::int64_t BytesDownloaded() const;
  // Bytes the download of an item brings: its patch's where the check found one that
  // applies to the installed file, else the file's; negative where nobody said.
  std::int64_t DownloadSize(const CUpdateItem& item) const;
  // 1 when no running program has the name of an installed file of the product; else
  // 0, with the program named in ErrorDetail().
  int CheckAppNotRunning();
  // Where a step of the flow ends in failure: the one place that sets m_bError and
  // m_strError, and keeps what failed for ErrorDetail().
  void ReportError(const platform::Error& error);
  // What failed beside m_strError (the URL and the answer, or the device's file and
  // the system's reason), or the running program; empty when nothing more is known.
  std::u16string ErrorDetail() const;
  // Whether the run ended because the server asked to be left alone for longer than it waits.
  bool ServerAskedToWait() const {
    return m_bError && m_lastError && m_lastError->kind() == platform::ErrorKind::ServerBusy;
  }

  // The check, on a worker thread behind the check dialog m_pCheckDlg.
  void CheckForUpdates();
  // The download of the selected files, on a worker thread behind m_pDownloadDlg.
  void DownloadSelected();
  // Installs or stages the downloaded files and rewrites version.info.
  void InstallSelected();
  // False when the downloaded file is missing or not of the size the check found
  // (`expectedSize`, when not negative): a record is only ever written for a whole file.
  bool StageFile(const std::u16string& sourceDir, const std::u16string& baseDir, const std::u16string& destDir,
                 const std::u16string& name, std::int64_t expectedSize, std::vector<formats::StagedFile>& stagedList);
  // Hands the product over to the restarted client, starts SelfUpdate.exe and ends.
  void LaunchSelfUpdate();
  // Releases the lists and dialogs after a cancelled self-update download.
  void ReleaseAll();
  // What follows the download of the client's own files, once its worker has ended:
  // after a cancel or a failure the temporary folder is emptied and the run goes on
  // with the product (the selection, folder and version file are the product's
  // again); otherwise the files are staged and the self-update program takes over.
  enum class SelfUpdateEnd { Cancelled, Failed, Launched };
  SelfUpdateEnd FinishSelfUpdate();

  // Screen transitions: each fills a screen and switches to it.
  void ShowErrorScreen();
  void ShowMainScreen();
  void ShowFilesScreen();
  void ShowAppRunningScreen();
  void ShowDoneScreen();
  void ShowNoUpdatesScreen();
  // The result screen of a check that found nothing new while a staged installation
  // waits for the reset: it says so and offers the reset.
  void ShowResetPendingScreen();

  // Drops the update list, and the groups' references to its items with it.
  void ReleaseUpdateList();

  const platform::Device& Device() const { return m_device; }
  const StringTable& Strings() const { return m_strings; }
  const engine::DocumentOptions& Options() const { return m_options; }

  std::atomic<int> m_bAfterSelfUpdate{0};
  std::u16string m_strCmdLine;
  std::atomic<int> m_bFileDone{0};
  std::atomic<int> m_bError{0};
  std::atomic<int> m_bUpdaterUpdate{0};
  std::atomic<int> m_bBusy{0};
  std::u16string m_strAppDir;  // the client's own folder, ending in a backslash
  std::atomic<int> m_bDownloadStarted{0};
  std::u16string m_strServer;
  std::u16string m_strServerPath;
  std::u16string m_strError;
  std::atomic<int> m_bPostResetCopy{0};
  std::atomic<int> m_bUpdatingUpdater{0};
  std::atomic<int> m_bDownloading{0};
  std::atomic<CUpdateItem*> m_pCurrentItem{nullptr};
  std::atomic<int> m_bAppRunning{0};
  std::atomic<int> m_bManifestError{0};
  std::atomic<int> m_bDownloaded{0};
  // The check found a staged installation that waits for the reset.
  std::atomic<int> m_bResetPending{0};
  // The parts of the catalogue; only the catalogue replaces them.
  const std::unique_ptr<CGroupList>& m_pGroups = m_catalogue.Groups();
  const std::unique_ptr<CUpdateList>& m_pUpdateList = m_catalogue.UpdateList();
  std::unique_ptr<CFileList> m_pInstalled;
  const std::unique_ptr<CFileList>& m_pBinList = m_catalogue.BinList();
  const std::unique_ptr<CDepFileList>& m_pCfgList = m_catalogue.CfgList();
  const std::unique_ptr<CDepFileList>& m_pUsrList = m_catalogue.UsrList();
  const std::unique_ptr<CCvrFileList>& m_pCvrList = m_catalogue.CvrList();
  std::u16string m_strUpdaterProduct;
  std::u16string m_strUpdaterVersion;
  // The product to update and the versions compared for it, kept together.
  std::u16string m_strProductDir;
  std::u16string m_strProduct;
  std::u16string m_strInstalledVer;
  std::u16string m_strServerVer;
  std::atomic<int> m_bCancel{0};
  // The run's link: the connections the check leaves open for the size queries and the
  // download, and what every transfer set of the run starts from. It watches m_bCancel,
  // so it comes after it.
  CHttpDownloader m_http;
  std::unique_ptr<ICheckDialog> m_pCheckDlg;
  std::unique_ptr<IDownloadDialog> m_pDownloadDlg;

 private:
  // The same from a manifest's bytes, as the check verified them.
  void ReadManifest(std::string_view bytes);
  // "Update refused" for the file and the reason.
  platform::Error Refuse(const std::u16string& file, const std::u16string& reason) const;
  // Whether a group holds an item: only those are ever downloaded.
  bool AnyGroupHoldsAnItem() const;
  // The folder the item goes to in this installation.
  std::u16string ItemFolder(const CUpdateItem& item) const;
  // The same under `base`, the product's folder or the client's own.
  static std::u16string ItemFolderIn(const std::u16string& base, const CUpdateItem& item);
  // Refused, naming the file, when an item of the update list would be written where
  // its manifest has no business: a product's file into the client's own folder, or a
  // file under a name the client itself uses in "\windows\temp".
  platform::Status CheckItemTargets(bool clientsOwnManifest);
  // Before an installation of the product replaces its files: a direct one keeps what
  // it replaces for a rollback, a staged one the installed-versions file for the boot's
  // keeper (kept_updates.h). The client's own update keeps nothing.
  void KeepWhatIsReplaced(bool staging);
  // Whether "\windows\temp\postresetcopy.ini" names a staged file: the boot has yet
  // to put it in place.
  bool StagedInstallationWaits() const;
  // Fine when nothing was refused; else as Refuse.
  platform::Status Refuse(const engine::Refused& refused) const;
  // A manifest's bytes through every rule: its signatures (null where none came; one
  // by a key the device's key set does not know walks the server's newer key sets
  // first), then read, then serial and expiry, and the serial recorded as accepted.
  // False where the bytes are not a manifest.
  platform::Result<bool> TakeManifest(std::string_view manifest, const std::vector<const std::string*>& signatures,
                                      const std::u16string& serverFolder, const std::u16string& product);
  // What every transfer of the run shares: its connections, its rate cap and, for an
  // unattended run, the slow floor.
  transfer::TransferOptions RunTransferOptions() const;
  // The check's transfers: retried briefly, each retry logged.
  transfer::TransferOptions CheckTransferOptions() const;
  // The run's options with the download's retries, each retry logged.
  transfer::TransferOptions DownloadOptions() const;
  // A line about the run's transfers (a retry, a silent server): into the log, and to
  // the front end, which may show it while its dialog waits.
  void NoteTransfer(const std::string& line) const;
  // Sizes of the update list's items, asked of the server under `serverFolder` or
  // taken from the signed manifest.
  platform::Status QueryItemSizes(const std::u16string& serverFolder);
  // For each item the manifest lists patches for, the one that applies to its installed
  // file under `installedBase`, read once; the download takes what was chosen.
  void ChooseItemPatches(const std::u16string& installedBase);
  // Whether the manifest offers the item as a patch it could be checked by.
  bool MayTravelPatched(const CUpdateItem& item) const;
  // The product's manifest, fetched within bounds, its signature checked before it is
  // read and its serial and expiry after.
  // `askBeside`: a server folder whose manifest is asked for in the same round trip,
  // for the FetchManifest of that folder that follows.
  platform::Status FetchManifest(const std::u16string& serverFolder, const std::u16string& product,
                                 const std::u16string& askBeside = {});
  // The product's manifest, of the device's channel where it follows one and the
  // channel's release is offered and newer than the default's; else the default's. The
  // folder it came from serves the download. A web page leaves m_bManifestError set.
  platform::Status FetchProductManifest();
  // A phased release that is not offered to this device now leaves nothing to update:
  // the check goes on as for a manifest with nothing new. The log says why.
  void HoldBackUnofferedRelease(const std::u16string& product);
  // Whether the release of the manifest read last is offered to this device now; the log
  // says why, naming `product`.
  bool ReleaseOffered(const std::u16string& product);

  // What failed last, for ErrorDetail(): the reported failure, or the running program.
  std::optional<platform::Error> m_lastError;

  // The download phase's run while it runs, for BytesReceived from other threads.
  mutable std::mutex m_downloadMutex;
  std::unique_ptr<engine::DownloadRun> m_download;
  std::atomic<std::int64_t> m_bytesDownloaded{0};  // of the last download, once it ended

  engine::TrustState m_trust;
  engine::Installation m_installation;
  engine::ManifestCheck m_manifestCheck;
  engine::Phasing m_phasing;  // the rollout of the manifest read last
  // The product's server folder name whose manifest the check took: the product's own, or
  // its channel's; the download asks it for the files.
  std::u16string m_productServerName;

  const platform::Device& m_device;
  const StringTable& m_strings;
  IUpdaterUi& m_ui;
  const std::u16string m_commandLine;
  const engine::DocumentOptions m_options;
};

extern CUpdaterDoc* g_pUpdaterDoc;

// The worker threads' procedures: each runs its operation on the document singleton.
unsigned CheckThreadProc(void* unused);
unsigned DownloadThreadProc(void* unused);
