// The check: first whether the client itself has newer files, then the product's
// installed versions, manifest, running programs, update list and file sizes.
#include <chrono>
#include <thread>

#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/version_order.h"

namespace {

constexpr std::u16string_view kManifestName = u"update.info";
constexpr std::u16string_view kUpdaterProductName = u"updater";

enum CheckEnd { kOk = 1, kCancel = 2 };

}  // namespace

void CUpdaterDoc::CheckForUpdates() {
  m_bCancel = 0;
  m_bBusy = 1;
  m_bError = 0;
  m_strErrorDetail.clear();
  // Whether the client must update itself is this check's finding, not an earlier one's.
  m_bUpdaterUpdate = 0;
  WaitCursor cursor(m_ui);

  auto end = [&](int result, bool error) {
    if (error) m_bError = 1;
    m_bBusy = 0;
    if (m_pCheckDlg) m_pCheckDlg->End(result);
  };
  auto status = [&](const std::u16string& text) {
    if (m_pCheckDlg) m_pCheckDlg->ShowStatus(text);
  };
  const std::u16string manifest(kManifestName);
  const std::u16string temp(kTempFolderSlash);

  // The sizes of every item, asked under the server file for "cvr" items; a signed
  // manifest gives them itself. An unsigned one that lists a file's size saves the
  // question: the answer would come from the same server.
  auto sizeQuery = [&](const std::u16string& serverFolder) {
    if (!m_pUpdateList) return true;
    if (m_trust.Signed()) return Refuse(m_trust.TakeSignedSizes(*m_pUpdateList, m_bCancel));
    for (CUpdateItem& item : *m_pUpdateList) {
      if (m_bCancel) break;
      const std::u16string& sizedFile = item.m_nKind == kindCvr ? item.m_strServerFile : item.m_strName;
      const FileDigest* listed = m_trust.Listed(sizedFile);
      item.m_nSize = listed ? listed->size : QueryFileSize(m_strServer, serverFolder, sizedFile);
      if (item.m_nSize >= 0) continue;
      const std::u16string detail = platform::Widen(m_http.DescribeFailure());
      // A "cvr" item's size is only asked of a stand-in file; the file it fetches is
      // another. A server that answers without a size for the stand-in leaves the size
      // unknown, and the check goes on.
      if (item.m_nKind == kindCvr && item.m_nSize == CHttpDownloader::kNoContentLength) {
        WriteLog(m_device, u"size unknown for " + item.m_strName + u", its size file is missing: " + detail);
        continue;
      }
      m_strError = m_strings.Load(IDS_ERR_FILE_NOT_FOUND);
      m_strErrorDetail = detail;
      WriteLog(m_device, detail);
      return false;
    }
    return true;
  };
  // The client must be at least as new as the version that the product asks for.
  auto clientTooOld = [&](const std::u16string& required) {
    return CompareVersions(m_strUpdaterVersion, required) < 0 && m_strProduct != kUpdaterProductName;
  };

  // The manifest of a product: fetched within bounds, its signature checked before it is
  // read and its serial and expiry after.
  auto fetchManifest = [&](const std::u16string& folder, const std::u16string& product) {
    FetchExpectation expect;
    expect.maxSize = kMaxManifestBytes;
    expect.what = u"update.info of " + product;
    // A cancelled fetch goes on as every later step does: each looks at the flag.
    if (FetchFile(m_strServer, folder, manifest, temp, expect) == FetchOutcome::Failed ||
        !VerifyManifestSignature(folder, product))
      return false;
    ParseManifest();
    return m_bManifestError || AcceptManifest(folder, product);
  };

  // A captive portal or a server's error page in place of the manifest.
  auto manifestIsAWebPage = [&] {
    m_strError = m_strings.Load(IDS_ERR_NO_SERVER);
    m_strErrorDetail = platform::Widen(m_http.LastUrl()) + u": the answer is a web page, not a manifest";
    WriteLog(m_device, m_strErrorDetail);
    return end(kCancel, true);
  };

  if (!LoadTrustAnchor()) return end(kCancel, true);
  if (!m_bAfterSelfUpdate) {
    const std::u16string folder = m_strServerPath + m_strUpdaterProduct + u"/";
    status(FillMessage(m_strings.Load(IDS_CHECKING), {m_strUpdaterProduct}));
    // Always the client's own version file, whatever an earlier check left in the list.
    m_pInstalled = ReadInstalledVersions(m_strAppDir);
    if (!m_pInstalled) {
      m_strError = FillMessage(m_strings.Load(IDS_ERR_VERSION_FILE), {m_strUpdaterProduct});
      return end(kCancel, true);
    }
    if (!fetchManifest(folder, m_strUpdaterProduct)) return end(kCancel, true);
    if (m_bManifestError) return manifestIsAWebPage();
    // As for a product, only an item that a group holds is ever downloaded: entries of
    // no group would start a self-update that brings nothing, on every run.
    BuildUpdateList();
    if (AnyGroupHoldsAnItem()) {
      m_ui.ShowMessage(u"Depend true");
      status(FillMessage(m_strings.Load(IDS_FOUND_UPDATER), {m_strUpdaterProduct, m_strUpdaterProduct}));
      if (!CheckItemTargets(true) || !sizeQuery(folder)) return end(kCancel, true);
      ApplySelection();
      std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.statusPauseMs));
      m_bUpdaterUpdate = 1;
      return end(kOk, false);
    }
    // Items of no group point into the lists emptied here: they go first.
    ReleaseUpdateList();
    m_pInstalled->RemoveAll();
    m_pBinList->RemoveAll();
    m_pCfgList->RemoveAll();
    m_pUsrList->RemoveAll();
    m_pCvrList->RemoveAll();
  }

  const std::u16string folder = m_strServerPath + m_strProduct + u"/";
  status(FillMessage(m_strings.Load(IDS_CHECKING), {m_strProduct}));
  m_pInstalled = ReadInstalledVersions(m_strProductDir);
  if (!m_pInstalled) {
    m_strError = FillMessage(m_strings.Load(IDS_ERR_VERSION_FILE), {m_strProduct});
    return end(kCancel, true);
  }
  if (clientTooOld(m_strInstalledVer)) {
    m_bUpdaterUpdate = 1;
    m_strError = m_strings.Load(IDS_NEED_NEW_UPDATER);
    return end(kOk, true);
  }
  if (!fetchManifest(folder, m_strProduct)) return end(kCancel, true);
  if (m_bManifestError) return manifestIsAWebPage();
  if (!m_bPostResetCopy && !CheckAppNotRunning()) {
    m_bAppRunning = 1;
    m_ui.SetAppStillRunning(1);
    return end(kCancel, false);
  }
  if (clientTooOld(m_strServerVer)) {
    m_bUpdaterUpdate = 1;
    m_strError = m_strings.Load(IDS_NEED_NEW_UPDATER);
    return end(kOk, true);
  }
  BuildUpdateList();
  if (!CheckItemTargets(false) || !sizeQuery(folder)) return end(kCancel, true);
  if (!m_bCancel && AnyGroupHoldsAnItem()) return end(kOk, false);
  m_ui.SetNoUpdates(1);
  return end(kCancel, false);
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
