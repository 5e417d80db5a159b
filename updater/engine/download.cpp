// The download phase: every selected item of the run on one transfer set, a window of
// them in flight, each into "\windows\temp\" once it is whole and verified. Answers end
// in any order; what the dialog shows and what decides the message follow the manifest.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folder_hold.h"
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/item_download.h"
#include "updater/engine/partial_store.h"
#include "updater/engine/server_wait.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/transfer/server_url.h"

namespace {

using engine::ItemOutcome;
using Verdict = ItemOutcome::Verdict;

// One selected item of the run, in manifest order, and how its transfer ended.
struct PlannedItem {
  CUpdateItem* item = nullptr;
  size_t group = 0;
  std::unique_ptr<engine::ItemDownload> download;
  std::optional<ItemOutcome> outcome;
  // While the transfer is of the item's patch: which one. The item ends once the patch
  // has rebuilt it, or once the whole file that comes instead ended.
  std::optional<formats::FilePatch> patch;
  // What its transfer counted toward the run's progress, which the dialog stops showing
  // as running once it tells the item's size as done.
  std::int64_t reached = 0;
};

// What the dialog is told, in the order the sequential download told it: a group's
// start, each item's start and its end. An item's end waits for its outcome.
struct Step {
  enum class Kind { GroupStart, ItemStart, ItemEnd } kind;
  size_t index;  // a group, or an item of the plan
};

}  // namespace

std::string CUpdaterDoc::ItemUrl(const std::u16string& serverFolder, const CUpdateItem& item) const {
  return ServerFileUrl(serverFolder, item.m_strName);
}

std::string CUpdaterDoc::ServerFileUrl(const std::u16string& serverFolder, std::u16string_view fileName) const {
  const std::string base = ServerBaseUrl(platform::Narrow(m_strServer));
  if (base.empty()) return {};
  return base + EncodeObjectPath(platform::Narrow(serverFolder + std::u16string(fileName)));
}

// A network that failed names the URL; a server's answer that was not the file reads as a
// missing file; a refusal and a device that could not take the file say so.
platform::Error CUpdaterDoc::DownloadFailure(const ItemOutcome& outcome, const CUpdateItem& item) const {
  if (!outcome.detail.empty()) formats::WriteLog(m_device, platform::Widen(outcome.detail));
  const engine::FetchExpectation expect = DownloadExpectation(item);
  const std::u16string& what = expect.what.empty() ? item.m_strName : expect.what;
  platform::Error error(platform::ErrorKind::Io, "");
  switch (outcome.verdict) {
    case Verdict::Refused:
      error = engine::Failure(platform::ErrorKind::Refused,
                              FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {what, outcome.reason}), outcome.detail);
      break;
    case Verdict::Network:
      error = engine::Failure(platform::ErrorKind::Network,
                              FillMessage(m_strings.Load(IDS_ERR_NETWORK), {platform::Widen(outcome.url)}), outcome.detail);
      break;
    case Verdict::NotFound:
      error = engine::Failure(platform::ErrorKind::HttpStatus, m_strings.Load(IDS_ERR_FILE_NOT_FOUND), outcome.detail);
      break;
    default:
      return engine::Failure(platform::ErrorKind::Io, FillMessage(m_strings.Load(IDS_ERR_LOCAL_WRITE), {item.m_strName}),
                             outcome.detail);
  }
  if (!outcome.url.empty()) error.AtUrl(outcome.url);
  return error;
}

std::int64_t CUpdaterDoc::BytesDownloaded() const {
  std::lock_guard lock(m_transfersMutex);
  return m_transfers ? m_transfers->BytesReceived() : m_bytesDownloaded.load();
}

std::int64_t CUpdaterDoc::BytesReceived() const {
  std::lock_guard lock(m_transfersMutex);
  if (!m_transfers) return m_http.BytesRead();
  // The dialog adds this to the items it was told are done: the run's bytes beyond those.
  return std::max<std::int64_t>(0, m_transfers->BytesReached() - m_bytesCounted.load());
}

transfer::TransferOptions CUpdaterDoc::RunTransferOptions() const {
  // The run's connections, and the root's log of transfers gone before its first request.
  transfer::TransferOptions options = m_http.Options();
  options.maxBytesPerSecond = m_transferTuning.maxBytesPerSecond;
  // A person at the screen decides by cancelling; nobody watches an unattended run.
  if (m_transferTuning.unattended) options.floor = m_transferTuning.floor;
  options.silenceNotice = m_transferTuning.silenceNotice;
  options.onSilence = [this](const transfer::SilenceNote& note) {
    NoteTransfer("no answer from " + note.server + " for " + transfer::DurationText(note.silentFor) +
                 (note.requests > 1 ? " (" + std::to_string(note.requests) + " requests)" : ""));
  };
  // Kept for later runs, whoever runs this one: an unattended run does not ask before it is over.
  options.onServerWait = [this](const transfer::ServerWaitNote& note) {
    if (platform::Status kept = engine::KeepServerWait(m_device, m_strAppDir, note, std::chrono::system_clock::now());
        !kept.ok())
      formats::WriteLog(m_device, platform::Widen(kept.error().Describe()));
  };
  return options;
}

transfer::TransferOptions CUpdaterDoc::DownloadOptions() const {
  transfer::TransferOptions options = RunTransferOptions();
  options.retry = m_transferTuning.retry;
  if (m_transferTuning.jitter) options.jitter = m_transferTuning.jitter;
  options.onRetry = [this](const transfer::RetryNote& note) {
    NoteTransfer("retry " + std::to_string(note.retry) + " of " + note.url + " (" + note.cause +
                 (note.resumeFrom > 0 ? "), from byte " + std::to_string(note.resumeFrom) : ")"));
  };
  return options;
}

std::unique_ptr<engine::ItemDownload> CUpdaterDoc::PlanItemDownload(const std::u16string& serverFolder,
                                                                    const CUpdateItem& item,
                                                                    engine::PartialStore* store) const {
  engine::FetchExpectation expect = DownloadExpectation(item);
  const bool small = expect.exactSize >= 0 && expect.exactSize < engine::kSmallestKeptPartial;
  return std::make_unique<engine::ItemDownload>(m_device, small ? nullptr : store, ItemUrl(serverFolder, item),
                                                std::u16string(formats::kTempFolderSlash) + item.m_strName,
                                                std::move(expect));
}

void CUpdaterDoc::DownloadSelected() {
  m_bCancel = 0;
  m_lastError.reset();
  m_bBusy = 1;
  m_bDownloading = 0;
  WaitCursor cursor(m_ui);
  m_bDownloadStarted = 1;
  m_bytesDownloaded = 0;

  IDownloadDialog* dialog = m_pDownloadDlg.get();
  const std::u16string updating = m_bUpdatingUpdater ? m_strUpdaterProduct : m_strProduct;
  const staging::PendingStagedFiles pending = staging::PendingStagedFiles::Read(m_device);
  const bool staging = m_bPostResetCopy || m_bUpdatingUpdater;
  m_installation.BeginDownload();

  bool anySelected = false;
  if (!m_bCancel && m_pGroups)
    for (const CUpdateGroup& group : *m_pGroups) anySelected = anySelected || group.m_bSelected;
  if (!anySelected) {
    (void)m_device.DeleteFile(engine::kManifestPath);
    m_bBusy = 0;
    if (dialog) dialog->End(2);
    return;
  }

  m_bDownloading = 1;
  // Every file passes through "\windows\temp" three times: it is reached once.
  const platform::FolderHold hold(m_device);
  const std::u16string folder = m_strServerPath + updating + u"/";
  engine::PartialStore store(m_device, m_strAppDir);
  std::vector<PlannedItem> plan;
  std::vector<Step> steps;
  std::vector<CUpdateGroup*> groups;
  for (CUpdateGroup& group : *m_pGroups) {
    groups.push_back(&group);
    steps.push_back({Step::Kind::GroupStart, groups.size() - 1});
    for (CUpdateItem* item : group.m_items) {
      if (!item->m_bSelected) continue;
      if (!m_installation.MayDownload(pending, *item, ItemFolder(*item), staging)) {
        // Its name in "\windows\temp" belongs to a staged file of another target until
        // the boot; the other files still come.
        formats::WriteLog(m_device, u"not downloaded, waits for the reset: " + item->m_strName);
        continue;
      }
      // A file the manifest lists patches for travels as the patch that applies to the
      // installed one, where one does.
      const bool patched = !m_trust.PatchesFor(item->m_strName).empty() && !DownloadExpectation(*item).unlisted;
      std::optional<formats::FilePatch> patch;
      std::unique_ptr<engine::ItemDownload> download =
          patched ? PlanPatchedDownload(folder, *item, &store, patch) : PlanItemDownload(folder, *item, &store);
      plan.push_back({item, groups.size() - 1, std::move(download), std::nullopt, std::move(patch)});
      steps.push_back({Step::Kind::ItemStart, plan.size() - 1});
      steps.push_back({Step::Kind::ItemEnd, plan.size() - 1});
    }
  }

  // Items of one name share it in "\windows\temp" (a version file may list a name twice,
  // entries of two folders may have one name): each starts once the one before it
  // ended, so no two transfers write one file, nor one partial file, and the last in the
  // manifest's order is the file found there, as one at a time.
  std::vector<std::optional<size_t>> nextOfName(plan.size());
  std::vector<bool> waitsForName(plan.size(), false);
  {
    std::map<std::u16string, size_t> lastOfName;
    for (size_t i = 0; i < plan.size(); ++i) {
      const auto [last, first] = lastOfName.try_emplace(platform::AsciiLowered(plan[i].item->m_strName), i);
      if (first) continue;
      nextOfName[last->second] = i;
      waitsForName[i] = true;
      last->second = i;
    }
  }
  auto set = std::make_unique<transfer::TransferSet>(m_bCancel, DownloadOptions());
  transfer::TransferSet* running = set.get();
  std::vector<size_t> planOfRequest;
  // An item's end lets the next of its name start, or ends it too where the run stops.
  std::function<void(size_t, ItemOutcome)> settle;
  auto start = [&](size_t i) {
    ItemOutcome refused;
    std::optional<transfer::TransferRequest> request = plan[i].download->Prepare(refused);
    if (!request) return settle(i, std::move(refused));
    const size_t added = running->Add(std::move(*request));
    planOfRequest.resize(std::max(planOfRequest.size(), added + 1));
    planOfRequest[added] = i;
  };
  // A file that failed ends the run: what the others would bring is lost with it, so
  // none is waited for (what they hold of 64 KiB or more stays for the next run).
  bool ending = false;
  settle = [&](size_t i, ItemOutcome outcome) {
    const bool done = outcome.verdict == Verdict::Done;
    if (!done && outcome.verdict != Verdict::Cancelled && !std::exchange(ending, true)) running->Stop();
    plan[i].outcome = std::move(outcome);
    const std::optional<size_t> next = nextOfName[i];
    if (!next) return;
    if (done && !m_bCancel && !ending) return start(*next);
    // The run ends at this item's failure, or at the cancel.
    ItemOutcome notStarted;
    notStarted.verdict = Verdict::Cancelled;
    notStarted.detail = "cancelled";
    settle(*next, std::move(notStarted));
  };
  for (size_t i = 0; i < plan.size(); ++i)
    if (!waitsForName[i]) start(i);
  m_bytesCounted = 0;
  {
    std::lock_guard lock(m_transfersMutex);
    m_transfers = std::move(set);
  }

  // The dialog follows the manifest's order: each step as soon as the items before it ended.
  size_t next = 0;
  std::int64_t groupDone = 0;
  bool fetchedAny = false;
  std::optional<size_t> failed;  // the first item in manifest order that failed
  bool stopped = false;
  auto advance = [&] {
    while (!stopped && next < steps.size()) {
      const Step& step = steps[next];
      if (step.kind == Step::Kind::GroupStart) {
        groupDone = 0;
        if (dialog) dialog->SetGroupProgress(groups[step.index]->m_nTotalSize, groupDone);
      } else if (step.kind == Step::Kind::ItemStart) {
        m_pCurrentItem = plan[step.index].item;
        if (dialog) dialog->ShowTexts(updating, groups[plan[step.index].group]->m_strLabel);
        m_bFileDone = 0;
      } else {
        PlannedItem& planned = plan[step.index];
        if (!planned.outcome) return;
        const Verdict verdict = planned.outcome->verdict;
        if (verdict != Verdict::Done && verdict != Verdict::Cancelled) {
          failed = step.index;
          stopped = true;
          return;
        }
        // The first file the cancel cut short ends the run as a whole one would; those
        // before it that came whole count as they are.
        m_bFileDone = 1;
        m_bDownloaded = 1;
        fetchedAny = true;
        // As the group's size counted it: its patch where one was chosen. A size nobody
        // said counts what arrived.
        const std::int64_t counted = DownloadSize(*planned.item);
        groupDone += counted >= 0 ? counted : planned.reached;
        m_bytesCounted += planned.reached;
        if (dialog) dialog->SetGroupProgress(groups[planned.group]->m_nTotalSize, groupDone);
        if (verdict == Verdict::Cancelled) stopped = true;
      }
      ++next;
    }
  };
  advance();
  // A patch that did not come or did not rebuild its file: the whole file joins the
  // transfers still running.
  auto wholeInstead = [&](size_t i, const std::string& cause) {
    PlannedItem& planned = plan[i];
    LogWholeFileInstead(*planned.item, cause);
    planned.download = PlanItemDownload(folder, *planned.item, &store);
    start(i);
  };
  // Syncing a small file is most of what installing it costs. Done while the link is
  // what the run waits for, the installer finds the file on the disk already (or its sync
  // failed, which the device remembers and the installer reports). Only in a run of small
  // files: a sync commits the file system's journal, which waits for whatever the disk is
  // writing of a large file, and meanwhile no transfer moves and a cancel waits.
  constexpr std::int64_t kSyncedWhileWaitingBelow = std::int64_t{1} << 20;
  bool onlySmallFiles = true;
  for (const PlannedItem& planned : plan) {
    const std::int64_t size = DownloadExpectation(*planned.item).exactSize;
    onlySmallFiles = onlySmallFiles && size >= 0 && size < kSyncedWhileWaitingBelow;
  }
  std::deque<std::u16string> unsynced;
  auto syncWhileWaiting = [&] {
    if (unsynced.empty()) return false;
    (void)m_device.SyncFile(unsynced.front());
    unsynced.pop_front();
    return true;
  };
  (void)running->Run([&](size_t index, platform::Result<transfer::TransferAnswer> outcome) {
    const size_t i = planOfRequest[index];
    PlannedItem& planned = plan[i];
    ItemOutcome ended = planned.download->Conclude(outcome);
    planned.reached = running->BytesReachedBy(index);
    if (planned.download->writeFailedInStore() && !planned.patch && !m_bCancel && !ending) {
      // The partial store's folder took no more: "\windows\temp" may, as without it.
      store.NotKept(ended.detail + "; the file is downloaded again into \\windows\\temp");
      m_bytesCounted += std::exchange(planned.reached, 0);
      planned.download = PlanItemDownload(folder, *planned.item, nullptr);
      start(i);
      return advance();
    }
    if (const std::optional<formats::FilePatch> patch = std::exchange(planned.patch, std::nullopt)) {
      // A patch given up leaves the progress at once: the whole file's bytes take its place.
      auto giveUp = [&](const std::string& cause) {
        m_bytesCounted += std::exchange(planned.reached, 0);
        wholeInstead(i, cause);
        advance();
      };
      if (ended.verdict == Verdict::Done) {
        const platform::Status rebuilt = RebuildFromDownloadedPatch(*planned.item, *patch);
        if (!rebuilt.ok() && !rebuilt.cancelled() && !m_bCancel && !ending) return giveUp(rebuilt.error().Describe());
        ended = ItemOutcome{rebuilt.ok() ? Verdict::Done : Verdict::Cancelled, {}, {}, {}};
      } else if (ending) {
        // The run ends at another file's failure: this one would have come whole.
        ended = ItemOutcome{Verdict::Cancelled, {}, "cancelled", {}};
      } else if (ended.verdict != Verdict::Cancelled && !m_bCancel) {
        const std::string why = ended.detail.empty() ? platform::Narrow(patch->patchFile + u" " + ended.reason) : ended.detail;
        return giveUp("the patch " + platform::Narrow(patch->patchFile) + " did not come: " + why);
      }
    }
    if (ended.verdict == Verdict::Done && onlySmallFiles)
      unsynced.push_back(std::u16string(formats::kTempFolderSlash) + planned.item->m_strName);
    settle(i, std::move(ended));
    advance();
  }, onlySmallFiles ? transfer::TransferSet::WhileWaiting(syncWhileWaiting) : nullptr);
  advance();
  {
    std::lock_guard lock(m_transfersMutex);
    m_bytesDownloaded = m_transfers->BytesReceived();
    m_transfers.reset();
  }
  // The failure that ended the run cut short the files before it too: the first that
  // failed in the manifest's order is the one told, unless the person cancelled first.
  if (!failed && ending && !m_bCancel)
    for (size_t i = 0; i < plan.size() && !failed; ++i)
      if (plan[i].outcome && plan[i].outcome->verdict != Verdict::Done && plan[i].outcome->verdict != Verdict::Cancelled)
        failed = i;

  if (failed) {
    m_ui.SetDownloadFailed(1);
    m_bDownloading = 0;
    const PlannedItem& first = plan[*failed];
    ReportError(DownloadFailure(*first.outcome, *first.item));
    m_bBusy = 0;
    if (dialog) dialog->End(1);
    return;
  }
  if (!m_bCancel) {
    // The partial downloads kept are those the update list may still want.
    std::set<std::string> wanted;
    if (m_pUpdateList)
      for (const CUpdateItem& item : *m_pUpdateList) wanted.insert(ItemUrl(folder, item));
    store.KeepOnly(wanted);
  }

  (void)m_device.DeleteFile(engine::kManifestPath);
  m_bDownloading = 0;
  if (!m_bCancel && !fetchedAny && m_installation.AnyWaiting()) {
    // Nothing came: the run ends on the message that asks for the reset.
    m_ui.SetDownloadFailed(1);
    ReportError(engine::Failure(platform::ErrorKind::Busy,
                                FillMessage(m_strings.Load(IDS_ERR_WAITS_FOR_RESET), {m_installation.FirstWaitingName()})));
    m_bBusy = 0;
    if (dialog) dialog->End(1);
    return;
  }
  m_bBusy = 0;
  if (dialog) dialog->StopProgressTimer();
  std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.downloadEndPauseMs));
  if (dialog) dialog->End(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.downloadEndPauseMs));
}

unsigned DownloadThreadProc(void*) {
  g_pUpdaterDoc->DownloadSelected();
  return 0;
}
