// The download phase's work: the selected items of the groups planned in the manifest's
// order, their files (or the patches that rebuild them) on one transfer set with a window
// of them in flight, and each outcome judged. Answers end in any order; what the dialog
// is told and which failure is reported follow the manifest. The run keeps no flag of
// the document: it tells its progress through DownloadProgress and returns how it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/engine/background_syncs.h"
#include "updater/engine/catalogue.h"
#include "updater/engine/item_download.h"
#include "updater/engine/partial_store.h"
#include "updater/engine/trust_state.h"
#include "updater/formats/records.h"
#include "updater/resources/string_table.h"
#include "updater/transfer/transfer_set.h"

namespace engine {

// What the run tells as it goes, in the manifest's order, from the thread that runs it.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  // A group's items begin; none of its bytes are done.
  virtual void GroupStarted(const CUpdateGroup& group) = 0;
  // The item is the one being downloaded.
  virtual void ItemStarted(const CUpdateGroup& group, CUpdateItem& item) = 0;
  // It came (or the cancel cut it short, which counts as come); `groupDone` bytes of its
  // group are done.
  virtual void ItemCame(const CUpdateGroup& group, std::int64_t groupDone) = 0;
};

// Where the run's items come from and go, and which may come.
struct DownloadWork {
  const CGroupList* groups = nullptr;
  // The update list, whose items' partial downloads are kept for a later run.
  const CUpdateList* updateList = nullptr;
  std::u16string server;        // the server setting
  std::u16string serverFolder;  // "/auto_update/" + product + "/"
  std::u16string appDir;        // the client's own folder, where partial downloads are kept
  // The folder an item goes to, where its installed file (a patch's reference) lies.
  std::function<std::u16string(const CUpdateItem&)> itemFolder;
  // False for an item whose name in "\windows\temp" belongs to a staged file of another
  // target until the boot: it is left out, and the other files still come.
  std::function<bool(const CUpdateItem&)> mayDownload;
};

// How a run ended. A cancel is the owner's flag, never a failure here.
struct DownloadResult {
  bool fetchedAny = false;  // an item came (or was cut short by the cancel)
  // The first item in the manifest's order that failed, as the person is told.
  std::optional<platform::Error> failure;
  std::int64_t bytesDownloaded = 0;  // body bytes brought over the link
};

class DownloadRun {
 public:
  // `cancel` is the owner's flag; everything given outlives the run.
  DownloadRun(const platform::Device& device, const StringTable& strings, const TrustState& trust,
              const engine::Catalogue& catalogue, const std::atomic<int>& cancel, transfer::TransferOptions options);
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;
  ~DownloadRun();

  DownloadResult Run(const DownloadWork& work, DownloadProgress& progress);

  // Safe from any thread while the run runs: the body bytes it brought, and those beyond
  // the items it told as come.
  std::int64_t BytesReceived() const { return set_.BytesReceived(); }
  std::int64_t BytesBeyondCome() const;

 private:
  struct PlannedItem;
  struct Step;

  void Plan(const DownloadWork& work);
  std::unique_ptr<ItemDownload> PlanItemDownload(const CUpdateItem& item, PartialStore* store) const;
  // An item the manifest lists patches for: the transfer of the patch whose reference is
  // the installed file (`chosen` names it), or, where none applies, of the whole file,
  // the log saying why.
  std::unique_ptr<ItemDownload> PlanPatchedDownload(const CUpdateItem& item, std::optional<formats::FilePatch>& chosen) const;
  // The item rebuilt into the download folder from the installed file and its patch,
  // which is then deleted; checked against the manifest's size and digest.
  platform::Status RebuildFromDownloadedPatch(const CUpdateItem& item, const formats::FilePatch& patch) const;
  // The one line that says why an item comes whole instead of through its patch.
  void LogWholeFileInstead(const CUpdateItem& item, const std::string& cause) const;
  std::string ServerFileUrl(std::u16string_view fileName) const;
  // Where a file or patch of that digest is asked for: its immutable name while the
  // manifest announces them and the publication checked is still served whole, else
  // its plain name.
  std::string UrlOf(std::u16string_view fileName, const std::string* sha256) const;
  // An immutable name the server does not serve (the publication checked is older than
  // the folder keeps): the item and every later one take plain names, the log says so once.
  bool PlainInstead(size_t i, const ItemOutcome& outcome);

  void Start(size_t i);
  void Settle(size_t i, ItemOutcome outcome);
  void Advance();
  void Finished(size_t index, platform::Result<transfer::TransferAnswer> outcome);
  void WholeInstead(size_t i, const std::string& cause);
  // A failed item as the person is told.
  platform::Error Failure(const ItemOutcome& outcome, const CUpdateItem& item) const;

  const platform::Device& device_;
  const StringTable& strings_;
  const TrustState& trust_;
  const engine::Catalogue& catalogue_;
  const std::atomic<int>& cancel_;
  transfer::TransferSet set_;

  // Of the run, from Run's start.
  const DownloadWork* work_ = nullptr;
  DownloadProgress* progress_ = nullptr;
  std::unique_ptr<PartialStore> store_;
  std::vector<PlannedItem> plan_;
  std::vector<Step> steps_;
  std::vector<const CUpdateGroup*> groups_;
  // Items of one name, which wait for the one before them.
  std::vector<std::optional<size_t>> nextOfName_;
  std::vector<bool> waitsForName_;
  std::vector<size_t> planOfRequest_;
  bool ending_ = false;  // a file failed: the run ends
  size_t nextStep_ = 0;
  std::int64_t groupDone_ = 0;
  bool fetchedAny_ = false;
  std::optional<size_t> failed_;  // the first item in manifest order that failed
  bool stopped_ = false;
  bool onlySmallFiles_ = true;
  std::optional<size_t> refusedUpFront_;  // the first item the manifest gives no digest
  BackgroundSyncs syncs_;  // of the small files that came, while the others come
  std::atomic<std::int64_t> bytesCome_{0};  // the progress of the items told as come
  // The publication checked is no longer served whole: plain names only.
  bool publicationGone_ = false;
};

}  // namespace engine
