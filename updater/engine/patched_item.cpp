// The patch road of one item: a file the manifest lists patches for travels as the patch
// whose reference is the installed file, on the download's transfer set like any file
// (in parallel, resumed where a transfer broke), and is rebuilt from the installed one
// once the patch is whole. Wherever that road fails, the whole file comes instead, with
// one log line naming the file and the cause.
#include "platform/text.h"
#include "updater/engine/item_download.h"
#include "updater/engine/patch_choice.h"
#include "updater/engine/patch_rebuild.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"

std::unique_ptr<engine::ItemDownload> CUpdaterDoc::PlanPatchedDownload(const std::u16string& serverFolder,
                                                                       const CUpdateItem& item, engine::PartialStore* store,
                                                                       std::optional<formats::FilePatch>& chosen) const {
  chosen.reset();
  const engine::FetchExpectation whole = DownloadExpectation(item);
  // The check chose, and the files screen showed its size; an item it did not see is
  // chosen for now.
  const engine::PatchChoice* noted = m_catalogue.PatchChoiceFor(item);
  const engine::PatchChoice choice =
      noted ? *noted
            : engine::ChoosePatchOrWhole(m_device, ItemFolder(item) + item.m_strName, m_trust.PatchesFor(item.m_strName), whole);
  if (!choice.patch) {
    LogWholeFileInstead(item, choice.wholeBecause);
    return PlanItemDownload(serverFolder, item, store);
  }
  const formats::FilePatch* patch = &*choice.patch;
  engine::FetchExpectation expect;
  expect.exactSize = patch->size;
  expect.sha256 = patch->sha256;
  expect.digestSigned = whole.digestSigned;
  expect.what = patch->patchFile;
  chosen = *patch;
  return std::make_unique<engine::ItemDownload>(m_device, store, ServerFileUrl(serverFolder, patch->patchFile),
                                                std::u16string(formats::kTempFolderSlash) + patch->patchFile, expect);
}

platform::Status CUpdaterDoc::RebuildFromDownloadedPatch(const CUpdateItem& item, const formats::FilePatch& patch) const {
  const std::u16string folder(formats::kTempFolderSlash);
  const engine::FetchExpectation whole = DownloadExpectation(item);
  const std::u16string patchPath = folder + patch.patchFile;
  const platform::Status rebuilt =
      engine::RebuildFromPatch(m_device, ItemFolder(item) + item.m_strName, patchPath,
                               {folder + item.m_strName, whole.exactSize.value_or(0), whole.sha256.value_or(std::string())},
                               [this] { return m_bCancel != 0; });
  (void)m_device.DeleteFile(patchPath);
  if (rebuilt.ok() || rebuilt.cancelled()) return rebuilt;
  return platform::Error(rebuilt.error().kind(), "the patch " + platform::Narrow(patch.patchFile) +
                                                     " did not rebuild it: " + rebuilt.error().Describe());
}

void CUpdaterDoc::LogWholeFileInstead(const CUpdateItem& item, const std::string& cause) const {
  formats::WriteLog(m_device, u"whole file for " + item.m_strName + u": " + platform::Widen(cause));
}
