// The sizes of the update list's items: on the unsigned road every size the manifest
// does not list is asked of the server at once, through one transfer set, and the
// answers are taken in the list's order, so the first item that fails decides the
// message as it would one question at a time. A size is that of the file the download
// fetches, and, where a patch of it applies to the installed file, that of the patch.
#include "platform/text.h"
#include "updater/engine/patch_choice.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/server_wait.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"
#include "updater/transfer/server_url.h"
#include "updater/transfer/transfer_set.h"

namespace {

using platform::ErrorKind;

}  // namespace

platform::Status CUpdaterDoc::QueryItemSizes(const std::u16string& serverFolder) {
  if (!m_pUpdateList) return platform::Status::Ok();
  // A signed manifest gives every size itself.
  if (m_trust.Signed()) return Refuse(m_trust.TakeSignedSizes(*m_pUpdateList, m_bCancel));
  const std::string base = ServerBaseUrl(platform::Narrow(m_strServer));
  transfer::TransferSet set(m_bCancel, CheckTransferOptions());
  // By item, in the list's order: the request asked for it, if one was.
  std::vector<std::optional<size_t>> asked;
  for (CUpdateItem& item : *m_pUpdateList) {
    // The size is the file's that the download fetches, a "cvr" item's too (its server
    // file is another, which never travels). An unsigned manifest that lists a file's
    // size saves the question: the answer would come from the same server.
    const std::u16string& sizedFile = item.m_strName;
    if (const formats::FileDigest* listed = m_trust.Listed(sizedFile)) {
      item.m_nSize = listed->size;
      asked.emplace_back();
      continue;
    }
    transfer::TransferRequest request;
    request.url = base + EncodeObjectPath(platform::Narrow(serverFolder + sizedFile));
    asked.emplace_back(set.Add(std::move(request)));
  }
  std::vector<std::optional<platform::Result<transfer::TransferAnswer>>> answers(asked.size());
  if (base.empty()) {
    for (std::optional<size_t>& index : asked)
      if (index)
        answers[*index] = platform::Error(ErrorKind::NotConnected, "no server address in " + platform::Narrow(m_strServer));
  } else {
    const platform::Status ran =
        set.Run([&](size_t index, platform::Result<transfer::TransferAnswer> outcome) { answers[index] = std::move(outcome); });
    // The flow sees the flag: a cancel is no failure.
    if (ran.cancelled() || m_bCancel) return platform::Status::Ok();
    if (!ran.ok()) return engine::Failure(ran.kind(), m_strings.Load(IDS_ERR_FILE_NOT_FOUND), ran.error().message());
  }
  size_t position = 0;
  for (CUpdateItem& item : *m_pUpdateList) {
    const std::optional<size_t> index = asked[position++];
    if (!index) continue;
    const platform::Result<transfer::TransferAnswer>& answer = *answers[*index];
    if (answer.ok()) {
      item.m_nSize = answer->size;
      continue;
    }
    item.m_nSize = -1;
    if (answer.kind() == ErrorKind::ServerBusy) return engine::ServerBusyFailure(m_device, m_strAppDir, m_strServer, m_strings, answer.error());
    // A refused answer and one without a length are alike: neither gives the size. A
    // server that took the question and then failed it is the network's failure; one
    // that could not be reached, a failure to connect.
    const ErrorKind kind = answer.kind() == ErrorKind::NotConnected || answer.kind() == ErrorKind::Network
                               ? answer.kind()
                               : ErrorKind::HttpStatus;
    const std::u16string url = platform::Widen(answer.error().url());
    const std::u16string shown = kind != ErrorKind::Network            ? m_strings.Load(IDS_ERR_FILE_NOT_FOUND)
                                 : transfer::ReachedNoServer(answer.error()) ? m_strings.Load(IDS_ERR_NO_SERVER)
                                                                             : FillMessage(m_strings.Load(IDS_ERR_NETWORK), {url});
    platform::Error failed = engine::Failure(kind, shown, answer.error().Describe());
    if (!answer.error().url().empty()) failed.AtUrl(answer.error().url());
    const std::u16string detail = engine::DetailOf(failed);
    // A "cvr" item of a server that does not say its size (no length, or no answer to
    // the question) keeps its size unknown, as the files screen then shows it, and the
    // check goes on: its download says whether the file is there.
    if (item.m_nKind == formats::kindCvr && kind == ErrorKind::HttpStatus) {
      activity::WriteLog(m_device, u"size unknown for " + item.m_strName + u": " + detail);
      continue;
    }
    activity::WriteLog(m_device, detail);
    return failed;
  }
  return platform::Status::Ok();
}

bool CUpdaterDoc::MayTravelPatched(const CUpdateItem& item) const {
  return !m_trust.PatchesFor(item.m_strName).empty() && !DownloadExpectation(item).unlisted;
}

void CUpdaterDoc::ChooseItemPatches(const std::u16string& installedBase) {
  if (!m_pUpdateList) return;
  for (const CUpdateItem& item : *m_pUpdateList) {
    if (m_bCancel) return;
    // Only items a group holds are ever downloaded.
    if (!item.m_pGroup || !MayTravelPatched(item)) continue;
    m_catalogue.NotePatchChoice(item, engine::ChoosePatchOrWhole(m_device, ItemFolderIn(installedBase, item) + item.m_strName,
                                                                 m_trust.PatchesFor(item.m_strName),
                                                                 DownloadExpectation(item)));
  }
}

std::int64_t CUpdaterDoc::DownloadSize(const CUpdateItem& item) const { return m_catalogue.DownloadSize(item); }
