#include "updater/engine/download_run.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/folder_hold.h"
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/server_file_url.h"
#include "updater/engine/server_wait.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"

namespace engine {

using platform::ErrorKind;

// One selected item of the run, in manifest order, and how its transfer ended. What its
// transfer needs (its URL, its sink, its digest, its temporary name) is made when the
// transfer enters the set's window and dropped once it has been judged: what stays of an
// item is its outcome.
struct DownloadRun::PlannedItem {
  CUpdateItem* item = nullptr;
  size_t group = 0;
  std::unique_ptr<ItemDownload> download;  // while its transfer is in the window
  // How it ended, once judged: None (it came), Cancelled, or a failure, whose words
  // `failure` keeps.
  std::optional<ErrorKind> ended;
  std::unique_ptr<ItemOutcome> failure;
  // While the transfer is of the item's patch: which one. The item ends once the patch
  // has rebuilt it, or once the whole file that comes instead ended.
  std::unique_ptr<formats::FilePatch> patch;
  // What its transfer counted toward the run's progress, which the dialog stops showing
  // as running once it tells the item's size as done.
  std::int64_t reached = 0;
  // It asked for an immutable name the server no longer served and took the plain one,
  // which may hold a later publication's bytes by now.
  bool plainInstead = false;
};

// What the dialog is told, in the order the sequential download told it: a group's
// start, each item's start and its end. An item's end waits for its outcome.
struct DownloadRun::Step {
  enum class Kind { GroupStart, ItemStart, ItemEnd } kind;
  size_t index;  // a group, or an item of the plan
};

namespace {

// Syncing a small file is most of what installing it costs. Done on a thread of its own
// while the others come, the installer finds the file on the disk already (or its sync
// failed, which the device remembers and the installer reports), and the link's thread
// never waits for the disk. Only in a run of small files: a sync commits the file
// system's journal, which waits for whatever the disk is writing of a large file.
constexpr std::int64_t kSyncedBehindBelow = std::int64_t{1} << 20;

}  // namespace

DownloadRun::DownloadRun(const platform::Device& device, const StringTable& strings, const TrustState& trust,
                         const engine::Catalogue& catalogue, const std::atomic<int>& cancel,
                         transfer::TransferOptions options)
    : device_(device),
      strings_(strings),
      trust_(trust),
      catalogue_(catalogue),
      cancel_(cancel),
      set_(cancel, std::move(options)),
      syncs_(device, cancel) {}

DownloadRun::~DownloadRun() = default;

std::int64_t DownloadRun::BytesBeyondCome() const {
  // The dialog adds this to the items it was told are done: the run's bytes beyond those.
  return std::max<std::int64_t>(0, set_.BytesReached() - bytesCome_.load());
}

std::string DownloadRun::ServerFileUrl(std::u16string_view fileName) const {
  return engine::ServerFileUrl(work_->server, work_->serverFolder, fileName);
}

std::string DownloadRun::UrlOf(std::u16string_view fileName, const std::string* sha256) const {
  if (!sha256 || publicationGone_ || !trust_.ImmutableNames()) return ServerFileUrl(fileName);
  return ServerFileUrl(formats::ImmutableName(*sha256));
}

bool DownloadRun::PlainInstead(size_t i, const ItemOutcome& outcome) {
  PlannedItem& planned = plan_[i];
  if (outcome.kind != ErrorKind::HttpStatus || cancel_ || ending_ || !planned.download) return false;
  const std::string folder = "/" + platform::Narrow(formats::kImmutableFolderName) + "/";
  if (planned.download->url().find(folder) == std::string::npos) return false;
  if (!std::exchange(publicationGone_, true))
    activity::WriteLog(device_, u"the publication checked is no longer served whole (" +
                                    platform::Widen(outcome.detail) +
                                    u"): its files are taken by their plain names, each still checked");
  bytesCome_ += std::exchange(planned.reached, 0);
  planned.plainInstead = true;
  planned.download.reset();
  planned.patch.reset();
  Start(i);
  Advance();
  return true;
}

std::unique_ptr<ItemDownload> DownloadRun::PlanItemDownload(const CUpdateItem& item, PartialStore* store) const {
  FetchExpectation expect = trust_.Expectation(item);
  const bool small = expect.exactSize && *expect.exactSize < kSmallestKeptPartial;
  return std::make_unique<ItemDownload>(device_, small ? nullptr : store, UrlOf(item.m_strName, expect.sha256 ? &*expect.sha256 : nullptr),
                                        std::u16string(formats::kTempFolderSlash) + item.m_strName, std::move(expect));
}

void DownloadRun::Plan(const DownloadWork& work) {
  size_t listed = 0;
  for (const CUpdateGroup& group : *work.groups) listed += group.m_items.GetCount();
  plan_.reserve(listed);
  steps_.reserve(work.groups->GetCount() + 2 * listed);
  for (const CUpdateGroup& group : *work.groups) {
    groups_.push_back(&group);
    steps_.push_back({Step::Kind::GroupStart, groups_.size() - 1});
    for (CUpdateItem* item : group.m_items) {
      if (!item->m_bSelected) continue;
      if (work.mayDownload && !work.mayDownload(*item)) {
        activity::WriteLog(device_, u"not downloaded, waits for the reset: " + item->m_strName);
        continue;
      }
      plan_.push_back({item, groups_.size() - 1, nullptr, std::nullopt, nullptr, nullptr});
      steps_.push_back({Step::Kind::ItemStart, plan_.size() - 1});
      steps_.push_back({Step::Kind::ItemEnd, plan_.size() - 1});
    }
  }

  // Items of one name share it in "\windows\temp" (a version file may list a name twice,
  // entries of two folders may have one name): each starts once the one before it
  // ended, so no two transfers write one file, nor one partial file, and the last in the
  // manifest's order is the file found there, as one at a time.
  nextOfName_.assign(plan_.size(), std::nullopt);
  waitsForName_.assign(plan_.size(), false);
  std::map<std::u16string, size_t> lastOfName;
  for (size_t i = 0; i < plan_.size(); ++i) {
    const auto [last, first] = lastOfName.try_emplace(platform::AsciiLowered(plan_[i].item->m_strName), i);
    if (first) continue;
    nextOfName_[last->second] = i;
    waitsForName_[i] = true;
    last->second = i;
  }
  for (size_t i = 0; i < plan_.size(); ++i) {
    const FetchExpectation expect = trust_.Expectation(*plan_[i].item);
    onlySmallFiles_ = onlySmallFiles_ && expect.exactSize && *expect.exactSize < kSyncedBehindBelow;
    if (expect.unlisted && !waitsForName_[i] && !refusedUpFront_) refusedUpFront_ = i;
  }
}

// The item's transfer enters the window: what it needs is made now.
void DownloadRun::Start(size_t i) {
  PlannedItem& planned = plan_[i];
  if (!planned.download) {
    // A file the manifest lists patches for travels as the patch that applies to the
    // installed one, where one does.
    const CUpdateItem& item = *planned.item;
    if (!trust_.PatchesFor(item.m_strName).empty() && !trust_.Expectation(item).unlisted) {
      std::optional<formats::FilePatch> patch;
      planned.download = PlanPatchedDownload(item, patch);
      if (patch) planned.patch = std::make_unique<formats::FilePatch>(std::move(*patch));
    } else {
      planned.download = PlanItemDownload(item, store_.get());
    }
  }
  ItemOutcome refused;
  std::optional<transfer::TransferRequest> request = planned.download->Prepare(refused);
  if (!request) return Settle(i, std::move(refused));
  const size_t added = set_.Add(std::move(*request));
  planOfRequest_.resize(std::max(planOfRequest_.size(), added + 1));
  planOfRequest_[added] = i;
}

// An item's end lets the next of its name start, or ends it too where the run stops. A
// file that failed ends the run: what the others would bring is lost with it, so none is
// waited for (what they hold of 64 KiB or more stays for the next run).
void DownloadRun::Settle(size_t i, ItemOutcome outcome) {
  const bool came = outcome.came();
  if (!came && !outcome.cancelled() && !std::exchange(ending_, true)) set_.Stop();
  plan_[i].ended = outcome.kind;
  if (!came && !outcome.cancelled()) plan_[i].failure = std::make_unique<ItemOutcome>(std::move(outcome));
  plan_[i].download.reset();
  plan_[i].patch.reset();
  const std::optional<size_t> next = nextOfName_[i];
  if (!next) return;
  if (came && !cancel_ && !ending_) return Start(*next);
  // The run ends at this item's failure, or at the cancel.
  ItemOutcome notStarted;
  notStarted.kind = ErrorKind::Cancelled;
  notStarted.detail = "cancelled";
  Settle(*next, std::move(notStarted));
}

// The dialog follows the manifest's order: each step as soon as the items before it ended.
void DownloadRun::Advance() {
  while (!stopped_ && nextStep_ < steps_.size()) {
    const Step& step = steps_[nextStep_];
    if (step.kind == Step::Kind::GroupStart) {
      groupDone_ = 0;
      progress_->GroupStarted(*groups_[step.index]);
    } else if (step.kind == Step::Kind::ItemStart) {
      progress_->ItemStarted(*groups_[plan_[step.index].group], *plan_[step.index].item);
    } else {
      PlannedItem& planned = plan_[step.index];
      if (!planned.ended) return;
      if (planned.failure) {
        failed_ = step.index;
        stopped_ = true;
        return;
      }
      // The first file the cancel cut short ends the run as a whole one would; those
      // before it that came whole count as they are.
      fetchedAny_ = true;
      // As the group's size counted it: its patch where one was chosen. A size nobody
      // said counts what arrived.
      const std::int64_t counted = catalogue_.DownloadSize(*planned.item);
      groupDone_ += counted >= 0 ? counted : planned.reached;
      bytesCome_ += planned.reached;
      progress_->ItemCame(*groups_[planned.group], groupDone_);
      if (*planned.ended == ErrorKind::Cancelled) stopped_ = true;
    }
    ++nextStep_;
  }
}

// A patch that did not come or did not rebuild its file: the whole file joins the
// transfers still running.
void DownloadRun::WholeInstead(size_t i, const std::string& cause) {
  PlannedItem& planned = plan_[i];
  LogWholeFileInstead(*planned.item, cause);
  planned.download = PlanItemDownload(*planned.item, store_.get());
  Start(i);
}

void DownloadRun::Finished(size_t index, platform::Result<transfer::TransferAnswer> outcome) {
  const size_t i = planOfRequest_[index];
  PlannedItem& planned = plan_[i];
  ItemOutcome ended = planned.download->Conclude(outcome);
  planned.reached = set_.BytesReachedBy(index);
  if (PlainInstead(i, ended)) return;
  if (planned.download->writeFailedInStore() && !planned.patch && !cancel_ && !ending_) {
    // The partial store's folder took no more: "\windows\temp" may, as without it.
    store_->NotKept(ended.detail + "; the file is downloaded again into \\windows\\temp");
    bytesCome_ += std::exchange(planned.reached, 0);
    planned.download = PlanItemDownload(*planned.item, nullptr);
    Start(i);
    return Advance();
  }
  if (const std::unique_ptr<formats::FilePatch> patch = std::move(planned.patch)) {
    // A patch given up leaves the progress at once: the whole file's bytes take its place.
    auto giveUp = [&](const std::string& cause) {
      bytesCome_ += std::exchange(planned.reached, 0);
      WholeInstead(i, cause);
      Advance();
    };
    if (ended.came()) {
      const platform::Status rebuilt = RebuildFromDownloadedPatch(*planned.item, *patch);
      if (!rebuilt.ok() && !rebuilt.cancelled() && !cancel_ && !ending_) return giveUp(rebuilt.error().Describe());
      ended = ItemOutcome{rebuilt.ok() ? ErrorKind::None : ErrorKind::Cancelled, {}, {}, {}};
    } else if (ending_) {
      // The run ends at another file's failure: this one would have come whole.
      ended = ItemOutcome{ErrorKind::Cancelled, {}, "cancelled", {}};
    } else if (!ended.cancelled() && !cancel_) {
      const std::string why = ended.detail.empty() ? platform::Narrow(patch->patchFile + u" " + ended.reason) : ended.detail;
      return giveUp("the patch " + platform::Narrow(patch->patchFile) + " did not come: " + why);
    }
  }
  if (ended.came() && onlySmallFiles_) syncs_.Add(std::u16string(formats::kTempFolderSlash) + planned.item->m_strName);
  Settle(i, std::move(ended));
  Advance();
}

DownloadResult DownloadRun::Run(const DownloadWork& work, DownloadProgress& progress) {
  work_ = &work;
  progress_ = &progress;
  // Every file passes through "\windows\temp" three times: it is reached once.
  const platform::FolderHold hold(device_);
  store_ = std::make_unique<PartialStore>(device_, work.appDir);
  Plan(work);
  // A file that would be refused whatever it brought ends the run before anything is asked.
  if (refusedUpFront_) Start(*refusedUpFront_);
  // Each item starts as the window has room, in the manifest's order; one that waits for
  // the item of its name before it starts when that one ended.
  size_t nextToStart = 0;
  set_.TakeRequestsFrom([this, &nextToStart] {
    while (nextToStart < plan_.size() && waitsForName_[nextToStart]) ++nextToStart;
    if (nextToStart == plan_.size()) return false;
    Start(nextToStart++);
    return true;
  });
  Advance();
  (void)set_.Run([this](size_t index, platform::Result<transfer::TransferAnswer> outcome) {
    Finished(index, std::move(outcome));
  });
  set_.TakeRequestsFrom(nullptr);
  // A run that ended whole leaves every small file on the disk; one that failed or was
  // cancelled waits only for the sync under way.
  if (cancel_ || ending_)
    syncs_.Stop();
  else
    syncs_.Finish();
  // What never started because the run ended first ends as the cancel ends a transfer.
  for (PlannedItem& planned : plan_)
    if (!planned.ended) planned.ended = ErrorKind::Cancelled;
  Advance();

  DownloadResult result;
  result.fetchedAny = fetchedAny_;
  result.bytesDownloaded = set_.BytesReceived();
  // The failure that ended the run cut short the files before it too: the first that
  // failed in the manifest's order is the one told, unless the person cancelled first.
  if (!failed_ && ending_ && !cancel_)
    for (size_t i = 0; i < plan_.size() && !failed_; ++i)
      if (plan_[i].failure) failed_ = i;
  if (failed_) {
    const PlannedItem& planned = plan_[*failed_];
    // Refused by its plain name after its immutable one was gone: the folder serves a
    // later publication than the one checked, which the next check finds.
    if (planned.plainInstead && planned.failure->kind == ErrorKind::Refused) {
      activity::WriteLog(device_, platform::Widen(planned.failure->detail));
      result.failure = engine::Failure(ErrorKind::Refused,
                                       FillMessage(strings_.Load(IDS_ERR_PUBLICATION_CHANGED), {planned.item->m_strName}),
                                       planned.failure->detail);
      return result;
    }
    result.failure = Failure(*planned.failure, *planned.item);
    return result;
  }
  if (!cancel_) {
    // The partial downloads kept are those the update list may still want.
    store_->KeepOnly([&] {
      std::set<std::string> wanted;
      if (work.updateList)
        for (const CUpdateItem& item : *work.updateList) {
          wanted.insert(ServerFileUrl(item.m_strName));
          const FetchExpectation expect = trust_.Expectation(item);
          wanted.insert(UrlOf(item.m_strName, expect.sha256 ? &*expect.sha256 : nullptr));
        }
      return wanted;
    });
  }
  return result;
}

// A network that failed names the URL; a server's answer that was not the file reads as a
// missing file; a refusal and a device that could not take the file say so.
platform::Error DownloadRun::Failure(const ItemOutcome& outcome, const CUpdateItem& item) const {
  if (!outcome.detail.empty()) activity::WriteLog(device_, platform::Widen(outcome.detail));
  const FetchExpectation expect = trust_.Expectation(item);
  const std::u16string& what = expect.what.empty() ? item.m_strName : expect.what;
  std::u16string shown;
  switch (outcome.kind) {
    case ErrorKind::Refused: shown = FillMessage(strings_.Load(IDS_ERR_REFUSED_FILE), {what, outcome.reason}); break;
    case ErrorKind::Network: shown = FillMessage(strings_.Load(IDS_ERR_NETWORK), {platform::Widen(outcome.url)}); break;
    case ErrorKind::HttpStatus: shown = strings_.Load(IDS_ERR_FILE_NOT_FOUND); break;
    case ErrorKind::ServerBusy: {
      platform::Error busy(ErrorKind::ServerBusy, outcome.detail);
      if (!outcome.url.empty()) busy.AtUrl(outcome.url);
      return ServerBusyFailure(device_, work_->appDir, work_->server, strings_, busy);
    }
    default:
      return engine::Failure(ErrorKind::Io, FillMessage(strings_.Load(IDS_ERR_LOCAL_WRITE), {item.m_strName}),
                             outcome.detail);
  }
  platform::Error error = engine::Failure(outcome.kind, shown, outcome.detail);
  if (!outcome.url.empty()) error.AtUrl(outcome.url);
  return error;
}

}  // namespace engine
