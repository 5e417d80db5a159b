// The check: first whether the client itself has newer files, then the product's
// installed versions, manifest, running programs, update list and file sizes.
#include <chrono>
#include <thread>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/server_wait.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/reserved_names.h"
#include "updater/formats/version_order.h"
#include "updater/log/activity_log_writer.h"

namespace {

constexpr std::u16string_view kUpdaterProductName = u"updater";

enum CheckEnd { kOk = 1, kCancel = 2 };

}  // namespace

void CUpdaterDoc::CheckForUpdates() {
  m_bCancel = 0;
  m_bBusy = 1;
  m_bError = 0;
  m_lastError.reset();
  // Whether the client must update itself is this check's finding, not an earlier one's.
  m_bUpdaterUpdate = 0;
  m_bResetPending = 0;
  m_manifestCheck.Begin();
  WaitCursor cursor(m_ui);

  auto end = [&](int result) {
    m_bBusy = 0;
    if (m_pCheckDlg) m_pCheckDlg->End(result);
  };
  // A cancel is no failure: the flow sees the flag.
  auto fail = [&](const platform::Error& error) {
    if (!error.cancelled()) ReportError(error);
    return end(kCancel);
  };
  auto status = [&](const std::u16string& text) {
    if (m_pCheckDlg) m_pCheckDlg->ShowStatus(text);
  };
  // The client must be at least as new as the version that the product asks for.
  auto clientTooOld = [&](const std::u16string& required) {
    return formats::CompareVersions(m_strUpdaterVersion, required) < 0 && m_strProduct != kUpdaterProductName;
  };
  auto needNewUpdater = [&] {
    m_bUpdaterUpdate = 1;
    ReportError(engine::Failure(platform::ErrorKind::Unsupported, m_strings.Load(IDS_NEED_NEW_UPDATER)));
    return end(kOk);
  };
  // A captive portal or a server's error page in place of the manifest.
  auto manifestIsAWebPage = [&] {
    const std::string detail = m_manifestCheck.ManifestUrl() + ": the answer is a web page, not a manifest";
    activity::WriteLog(m_device, platform::Widen(detail));
    return fail(engine::Failure(platform::ErrorKind::HttpStatus, m_strings.Load(IDS_ERR_NO_SERVER), detail));
  };
  auto installedVersions = [&](const std::u16string& dir, const std::u16string& product) {
    platform::Result<std::unique_ptr<CFileList>> installed = LoadInstalledVersions(dir);
    if (installed.ok()) {
      m_pInstalled = std::move(*installed);
      return platform::Status::Ok();
    }
    m_pInstalled.reset();
    return platform::Status(engine::Failure(installed.kind(),
                                            FillMessage(m_strings.Load(IDS_ERR_VERSION_FILE), {product}),
                                            installed.error().message()));
  };

  if (platform::Status trusted = LoadTrustAnchor(); !trusted.ok()) return fail(trusted.error());
  // A server that asked to be left alone is not asked by an unattended run before then.
  if (platform::Status allowed = engine::HonourKeptServerWait(m_device, m_strAppDir, m_strServer, m_strings,
                                                             m_options.tuning.unattended,
                                                             [this](const std::string& line) { NoteTransfer(line); });
      !allowed.ok())
    return fail(allowed.error());
  if (!m_bAfterSelfUpdate) {
    const std::u16string folder = m_strServerPath + m_strUpdaterProduct + u"/";
    status(FillMessage(m_strings.Load(IDS_CHECKING), {m_strUpdaterProduct}));
    // Always the client's own version file, whatever an earlier check left in the list.
    if (platform::Status read = installedVersions(m_strAppDir, m_strUpdaterProduct); !read.ok())
      return fail(read.error());
    if (platform::Status fetched = FetchManifest(folder, m_strUpdaterProduct, m_strServerPath + m_strProduct + u"/");
        !fetched.ok())
      return fail(fetched.error());
    if (m_bManifestError) return manifestIsAWebPage();
    HoldBackUnofferedRelease(m_strUpdaterProduct);
    // As for a product, only an item that a group holds is ever downloaded: entries of
    // no group would start a self-update that brings nothing, on every run.
    BuildUpdateList();
    if (AnyGroupHoldsAnItem()) {
      m_ui.ShowMessage(u"Depend true");
      status(FillMessage(m_strings.Load(IDS_FOUND_UPDATER), {m_strUpdaterProduct, m_strUpdaterProduct}));
      if (platform::Status targets = CheckItemTargets(true); !targets.ok()) return fail(targets.error());
      m_manifestCheck.KeepAccepted(m_strAppDir);
      if (platform::Status sized = QueryItemSizes(folder); !sized.ok()) return fail(sized.error());
      ChooseItemPatches(m_strAppDir);
      if (platform::Status left = m_manifestCheck.LeaveForDownload(); !left.ok()) return fail(left.error());
      ApplySelection();
      std::this_thread::sleep_for(std::chrono::milliseconds(m_options.timing.statusPauseMs));
      m_bUpdaterUpdate = 1;
      return end(kOk);
    }
    m_manifestCheck.KeepAccepted(m_strAppDir);
    m_pCurrentItem = nullptr;
    m_catalogue.ForgetEntries();
    m_pInstalled->RemoveAll();
  }

  status(FillMessage(m_strings.Load(IDS_CHECKING), {m_strProduct}));
  if (platform::Status read = installedVersions(m_strProductDir, m_strProduct); !read.ok()) return fail(read.error());
  if (clientTooOld(m_strInstalledVer)) return needNewUpdater();
  // The device's channel, or the default publication (channel_check.cpp).
  if (platform::Status fetched = FetchProductManifest(); !fetched.ok()) return fail(fetched.error());
  if (m_bManifestError) return manifestIsAWebPage();
  if (!m_bPostResetCopy && !CheckAppNotRunning()) {
    m_bAppRunning = 1;
    m_ui.SetAppStillRunning(1);
    return end(kCancel);
  }
  if (clientTooOld(m_strServerVer)) return needNewUpdater();
  BuildUpdateList();
  if (platform::Status targets = CheckItemTargets(false); !targets.ok()) return fail(targets.error());
  m_manifestCheck.KeepAccepted(m_strAppDir);
  if (platform::Status sized = QueryItemSizes(m_strServerPath + m_productServerName + u"/"); !sized.ok())
    return fail(sized.error());
  // The installed-version file already names what was staged: until the boot puts it
  // in place, "nothing new" is not "up to date".
  m_bResetPending = StagedInstallationWaits() ? 1 : 0;
  ChooseItemPatches(m_strProductDir);
  if (!m_bCancel && AnyGroupHoldsAnItem()) {
    if (platform::Status left = m_manifestCheck.LeaveForDownload(); !left.ok()) return fail(left.error());
    return end(kOk);
  }
  m_ui.SetNoUpdates(1);
  return end(kCancel);
}

transfer::TransferOptions CUpdaterDoc::CheckTransferOptions() const {
  // The run's cap and floor hold from its first request: a server that never answers
  // the check would otherwise hold an unattended run, and the device's lock, for ever.
  transfer::TransferOptions options = RunTransferOptions();
  // A person waits for the check: a passing fault is asked again, but briefly.
  options.retry.maxRetries = 2;
  options.onRetry = [this](const transfer::RetryNote& note) {
    NoteTransfer("retry " + std::to_string(note.retry) + " of " + note.url + " in " + std::to_string(note.delay.count()) +
                 " ms: " + note.cause);
  };
  return options;
}

platform::Status CUpdaterDoc::FetchManifest(const std::u16string& serverFolder, const std::u16string& product,
                                           const std::u16string& askBeside) {
  engine::ManifestSource source{m_strServer, m_strAppDir, CheckTransferOptions(), m_trust.Signed()};
  return m_manifestCheck.Fetch(
      source, serverFolder, product,
      [&](std::string_view manifest, const std::string* signature, const std::string* releaseSignature) {
        return TakeManifest(manifest, {signature, releaseSignature}, serverFolder, product);
      },
      askBeside);
}

bool CUpdaterDoc::StagedInstallationWaits() const {
  const platform::Result<std::string> list = m_device.ReadFile(formats::kPostResetCopyListPath);
  return list.ok() && !formats::ParsePostResetCopyList(*list).empty();
}

bool CUpdaterDoc::AnyGroupHoldsAnItem() const {
  if (!m_pGroups) return false;
  for (const CUpdateGroup& group : *m_pGroups)
    if (!group.m_items.IsEmpty()) return true;
  return false;
}

unsigned CheckThreadProc(void*) {
  g_pUpdaterDoc->CheckForUpdates();
  return 0;
}
