// One item of the download: through a patch against the installed file where the
// manifest lists one that applies, else, or when the patch fails in any way, whole.
#include "platform/text.h"
#include "updater/engine/patch_choice.h"
#include "updater/engine/patch_rebuild.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"

// With no patches listed the item is a plain FetchFile; an unlisted item goes the same way,
// because FetchFile refuses it before it opens a connection.
platform::Status CUpdaterDoc::FetchItem(const CUpdateItem& item, const std::u16string& serverFolder) {
  const std::u16string localFolder(formats::kTempFolderSlash);
  const engine::FetchExpectation whole = DownloadExpectation(item);
  const std::vector<formats::FilePatch> patches = m_trust.PatchesFor(item.m_strName);
  if (patches.empty() || whole.unlisted) return FetchFile(m_strServer, serverFolder, item.m_strName, localFolder, whole);

  const std::u16string installed = ItemFolder(item) + item.m_strName;
  // Hands its failure back as an error instead of reporting it: success and a cancel end the item,
  // and every other error leads to the whole file.
  auto viaPatch = [&]() -> platform::Status {
    const platform::Result<formats::FilePatch> chosen = engine::ChoosePatch(m_device, installed, patches, whole);
    if (!chosen.ok()) return chosen.error();
    engine::FetchExpectation expect;
    // The patch is held to its own size and digest; those of the finished file are checked against
    // the rebuild, further down.
    expect.exactSize = chosen->size;
    expect.sha256 = chosen->sha256;
    expect.digestSigned = whole.digestSigned;
    expect.what = chosen->patchFile;
    expect.logsFailure = false;  // the one line below says what failed and what comes instead
    const platform::Status fetched = FetchFile(m_strServer, serverFolder, chosen->patchFile, localFolder, expect);
    if (!fetched.ok()) {
      // Passed on as it is: a cancel is no failed patch and must not start the whole download.
      if (fetched.cancelled()) return fetched;
      return platform::Error(fetched.error().kind(), "the patch " + platform::Narrow(chosen->patchFile) +
                                                         " did not come: " + fetched.error().Describe());
    }
    const std::u16string patchPath = localFolder + chosen->patchFile;
    // The result takes the path a whole download would have, so the installation finds it there
    // either way. The patch itself is deleted whatever the rebuild returned.
    const platform::Status rebuilt =
        engine::RebuildFromPatch(m_device, installed, patchPath, {localFolder + item.m_strName, whole.exactSize, *whole.sha256},
                                 [this] { return m_bCancel != 0; });
    (void)m_device.DeleteFile(patchPath);
    if (!rebuilt.ok() && !rebuilt.cancelled())
      return platform::Error(rebuilt.error().kind(), "the patch " + platform::Narrow(chosen->patchFile) +
                                                         " did not rebuild it: " + rebuilt.error().Describe());
    return rebuilt;
  };
  const platform::Status patched = viaPatch();
  if (patched.ok() || patched.cancelled()) return patched;
  formats::WriteLog(m_device, u"whole file for " + item.m_strName + u": " + platform::Widen(patched.error().Describe()));
  // From here the whole file's result is the item's; the patch's failure stays in the log and
  // never reaches the caller.
  return FetchFile(m_strServer, serverFolder, item.m_strName, localFolder, whole);
}
