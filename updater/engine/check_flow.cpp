// The check: first whether the client itself has newer files, then the product's
// installed versions, manifest, running programs, update list and file sizes.
#include <chrono>
#include <thread>

#include "updater/engine/updater_doc.h"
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
    if (Signed()) return TakeSignedSizes();
    if (!m_pUpdateList) return true;
    for (CUpdateItem& item : *m_pUpdateList) {
      if (m_bCancel) break;
      const std::u16string& sizedFile = item.m_nKind == kindCvr ? item.m_strServerFile : item.m_strName;
      const FileDigest* listed = ListedDigest(sizedFile);
      item.m_nSize = listed ? listed->size : QueryFileSize(m_strServer, serverFolder, sizedFile);
      if (item.m_nSize < 0) {
        m_strError = m_strings.Load(IDS_ERR_FILE_NOT_FOUND);
        return false;
      }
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
    if (!FetchFile(m_strServer, folder, manifest, temp, expect) || !VerifyManifestSignature(folder, product)) return false;
    ParseManifest();
    return m_bManifestError || AcceptManifest(folder, product);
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
    if (m_bManifestError) {
      m_strError = m_strings.Load(IDS_ERR_NO_SERVER);
      return end(kCancel, true);
    }
    if (BuildUpdateList()) {
      m_ui.ShowMessage(u"Depend true");
      status(FillMessage(m_strings.Load(IDS_FOUND_UPDATER), {m_strUpdaterProduct, m_strUpdaterProduct}));
      if (!CheckItemTargets(true) || !sizeQuery(folder)) return end(kCancel, true);
      ApplySelection();
      std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.statusPauseMs));
      m_bUpdaterUpdate = 1;
      return end(kOk, false);
    }
    // No item was made, so nothing points into the lists emptied here.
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
  if (m_bManifestError) {
    m_strError = m_strings.Load(IDS_ERR_NO_SERVER);
    return end(kCancel, true);
  }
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
  bool anyItems = false;
  if (!m_bCancel && m_pGroups)
    for (const CUpdateGroup& group : *m_pGroups) anyItems = anyItems || !group.m_items.IsEmpty();
  if (anyItems) return end(kOk, false);
  m_ui.SetNoUpdates(1);
  return end(kCancel, false);
}

unsigned CheckThreadProc(void*) {
  g_pUpdaterDoc->CheckForUpdates();
  return 0;
}
