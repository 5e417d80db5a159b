// The patch road of one item: a file the manifest lists patches for travels as the patch
// whose reference is the installed file, on the download's transfer set like any file
// (in parallel, resumed where a transfer broke), and is rebuilt from the installed one
// once the patch is whole. Wherever that road fails, the whole file comes instead, with
// one log line naming the file and the cause.
#include "platform/text.h"
#include "updater/engine/download_run.h"
#include "updater/engine/patch_choice.h"
#include "updater/engine/patch_rebuild.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/log/activity_log_writer.h"

namespace engine {

std::unique_ptr<ItemDownload> DownloadRun::PlanPatchedDownload(const CUpdateItem& item,
                                                               std::optional<formats::FilePatch>& chosen) const {
  chosen.reset();
  const FetchExpectation whole = trust_.Expectation(item);
  // The check chose, and the files screen showed its size; an item it did not see is
  // chosen for now.
  const PatchChoice* noted = catalogue_.PatchChoiceFor(item);
  const PatchChoice choice =
      noted ? *noted
            : ChoosePatchOrWhole(device_, work_->itemFolder(item) + item.m_strName, trust_.PatchesFor(item.m_strName), whole);
  if (!choice.patch) {
    LogWholeFileInstead(item, choice.wholeBecause);
    return PlanItemDownload(item, store_.get());
  }
  const formats::FilePatch* patch = &*choice.patch;
  const FetchExpectation expect{
      .exactSize = patch->size, .sha256 = patch->sha256, .digestSigned = whole.digestSigned, .what = patch->patchFile};
  chosen = *patch;
  return std::make_unique<ItemDownload>(device_, store_.get(), UrlOf(patch->patchFile, &patch->sha256),
                                        std::u16string(formats::kTempFolderSlash) + patch->patchFile, expect);
}

platform::Status DownloadRun::RebuildFromDownloadedPatch(const CUpdateItem& item, const formats::FilePatch& patch) const {
  const std::u16string folder(formats::kTempFolderSlash);
  const FetchExpectation whole = trust_.Expectation(item);
  const std::u16string patchPath = folder + patch.patchFile;
  const platform::Status rebuilt =
      RebuildFromPatch(device_, work_->itemFolder(item) + item.m_strName, patchPath,
                       {folder + item.m_strName, whole.exactSize.value_or(0), whole.sha256.value_or(std::string())},
                       [this] { return cancel_ != 0; });
  (void)device_.DeleteFile(patchPath);
  if (rebuilt.ok() || rebuilt.cancelled()) return rebuilt;
  return platform::Error(rebuilt.error().kind(), "the patch " + platform::Narrow(patch.patchFile) +
                                                     " did not rebuild it: " + rebuilt.error().Describe());
}

void DownloadRun::LogWholeFileInstead(const CUpdateItem& item, const std::string& cause) const {
  activity::WriteLog(device_, u"whole file for " + item.m_strName + u": " + platform::Widen(cause));
}

}  // namespace engine
