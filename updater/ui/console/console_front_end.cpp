#include "updater/ui/console/console_front_end.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/text.h"
#include "updater/ui/console/console_dialogs.h"
#include "updater/ui/files_text.h"
#include "updater/ui/ui_texts.h"

namespace ui::console {

namespace {

constexpr int kAutoQuitMs = 2000;
// What a quiet run says about the client's own update, before the process gives way to
// SelfUpdate.exe.
constexpr std::string_view kOwnUpdateStagedText =
    "The updater's own update is staged: SelfUpdate.exe boots the device to put it in place and starts the "
    "updater again.";

}  // namespace

ConsoleFrontEnd::ConsoleFrontEnd(std::istream& in, std::FILE* out, bool unattended, bool terminal, bool quiet)
    : in_(in), out_(out), unattended_(unattended), terminal_(terminal), quiet_(quiet) {}

void ConsoleFrontEnd::Attach(CUpdaterDoc& doc) {
  doc_ = &doc;
  controller_ = std::make_unique<FlowController>(doc, *this);
}

void ConsoleFrontEnd::Emit(const std::string& text) {
  if (progressShown_) std::fputs("\n", out_);
  progressShown_ = false;
  std::fputs((text + "\n").c_str(), out_);
  std::fflush(out_);
}

void ConsoleFrontEnd::Print(const std::string& text) {
  if (quiet_) return;
  std::lock_guard lock(outputMutex_);
  Emit(text);
}

void ConsoleFrontEnd::Report(const std::string& text) {
  std::lock_guard lock(outputMutex_);
  // Said once: a run that is not quiet has said it at its start.
  if (quiet_ && !productLineShown_ && !productLine_.empty()) Emit(productLine_);
  productLineShown_ = true;
  Emit(text);
}

void ConsoleFrontEnd::PrintError(const std::string& text) {
  std::lock_guard lock(outputMutex_);
  if (progressShown_) std::fputs("\n", out_);
  progressShown_ = false;
  std::fflush(out_);
  std::fprintf(stderr, "updater.exe: %s\n", text.c_str());
  std::fflush(stderr);
}

// A retry or a server's silence is what a run waits on, not its outcome: \updater.log
// keeps it, and a quiet run says only what failed in the end.
void ConsoleFrontEnd::ShowTransferNote(const std::u16string& line) {
  if (!quiet_) PrintError(platform::ToDisplayUtf8(line));
}

void ConsoleFrontEnd::PrintProgress(const std::string& text) {
  if (quiet_) return;
  std::lock_guard lock(outputMutex_);
  std::fputs(("\r\033[K" + text).c_str(), out_);
  progressShown_ = !text.empty();
  std::fflush(out_);
}

void ConsoleFrontEnd::SetVersionText(const std::u16string&) {}

void ConsoleFrontEnd::SetProductText(const std::u16string& text) { productText_ = text; }

// The delay is not used: the flag makes the next MainScreen start the check without asking.
void ConsoleFrontEnd::StartAutoCheckTimer(int) { autoCheck_ = true; }

void ConsoleFrontEnd::ShowMessage(const std::u16string& text) {
  Print(platform::ToDisplayUtf8(text) + (unattended_ ? "" : "  [press Enter]"));
  if (unattended_) return;
  std::string line;
  // The line's content is ignored, and end of input counts as Enter.
  std::getline(in_, line);
}

void ConsoleFrontEnd::BeginInstallNotice() { Print(std::string(kUpgradingText)); }

// The client's own update has no result screen: the process gives way to SelfUpdate.exe
// right after its installation, so a quiet run says here what it staged.
void ConsoleFrontEnd::EndInstallNotice() {
  if (!quiet_ || !doc_->m_bUpdatingUpdater || doc_->m_bError) return;
  Report(std::string(kOwnUpdateStagedText));
  std::vector<const CUpdateGroup*> groups;
  if (doc_->m_pGroups)
    for (const CUpdateGroup& group : *doc_->m_pGroups)
      if (!group.m_items.IsEmpty()) groups.push_back(&group);
  ReportGroups(groups, true);
}

// Only raises a flag. Run sees it after the current screen method returns, and a status from that
// method still takes precedence.
void ConsoleFrontEnd::EndProgram() { ended_ = true; }

void ConsoleFrontEnd::SwitchScreen(int code) { screen_ = code; }

void ConsoleFrontEnd::SetErrorMessage(const std::u16string& message) { errorMessage_ = message; }

void ConsoleFrontEnd::SetResult(const std::u16string& message, bool offerReset) {
  result_ = message;
  offerReset_ = offerReset;
}

std::unique_ptr<CheckDialogWindow> ConsoleFrontEnd::CreateCheckDialog() { return MakeConsoleCheckDialog(*this); }

std::unique_ptr<DownloadDialogWindow> ConsoleFrontEnd::CreateDownloadDialog() {
  return MakeConsoleDownloadDialog(*this);
}

void ConsoleFrontEnd::WaitUntil(const std::function<bool()>& done, int pollMs) {
  // A worker's end wakes the wait at once; what nobody announces (a flag the document
  // sets, the clock) is still asked about every poll.
  std::unique_lock lock(wakeMutex_);
  while (!done()) wake_.wait_for(lock, std::chrono::milliseconds(std::clamp(pollMs, 1, 50)));
}

void ConsoleFrontEnd::Wake() {
  // Taken and left so that a waiter between its question and its wait hears this.
  { std::lock_guard lock(wakeMutex_); }
  wake_.notify_all();
}

// Rows point into the document's group list, so they are valid only while that list stands. Each
// row starts ticked, and groups without items get none.
void ConsoleFrontEnd::FillList() {
  doc_->ApplySelection();
  rows_.clear();
  if (doc_->m_pGroups)
    for (CUpdateGroup& group : *doc_->m_pGroups)
      if (!group.m_items.IsEmpty()) rows_.push_back({&group, true});
}

// Returns false when no line can be read. The screens that would otherwise ask again take that as
// quit, so a closed input cannot loop forever.
bool ConsoleFrontEnd::ReadChoice(std::string& line) {
  std::fflush(out_);
  if (!std::getline(in_, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return true;
}

int ConsoleFrontEnd::Run() {
  // Said once a run: the client restarted after its own update does not repeat it.
  // A standing state of the device, not news of this run: a quiet run leaves it out.
  if (!trustNotice_.empty() && !doc_->m_bAfterSelfUpdate) Print(platform::ToDisplayUtf8(trustNotice_));
  productLine_ = "Updater: product to update: " + platform::ToDisplayUtf8(productText_);
  Print(productLine_);
  while (!ended_) {
    int status = -1;
    switch (screen_) {
      case SCREEN_MAIN: status = MainScreen(); break;
      case SCREEN_ERROR: status = ErrorScreen(); break;
      case SCREEN_FILES: status = FilesScreen(); break;
      case SCREEN_APP_RUNNING: status = AppRunningScreen(); break;
      case SCREEN_DONE: status = DoneScreen(); break;
      case SCREEN_NO_UPDATES: {
        Print(std::string(kNoUpdatesText));
        if (!unattended_) {
          // Ends by itself after two seconds; Enter ends it at once.
          pollfd input{STDIN_FILENO, POLLIN, 0};
          ::poll(&input, 1, kAutoQuitMs);
        }
        status = ExitStatusForScreen(SCREEN_NO_UPDATES, *doc_, false);
        break;
      }
      default: status = kExitError; break;
    }
    if (status >= 0) return status;
  }
  return kExitSelfUpdateStarted;
}

int ConsoleFrontEnd::RunCheckOnly() {
  productLine_ = "Updater: product to check: " + platform::ToDisplayUtf8(productText_);
  Print(productLine_);
  controller_->RunCheckOnly();
  if (doc_->m_bCancel) {
    Print(std::string(kCheckCancelledText));
    return kExitCancelled;
  }
  if (doc_->m_bError) {
    Report(platform::ToDisplayUtf8(doc_->m_strError));
    if (!doc_->ErrorDetail().empty())
      std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(doc_->ErrorDetail()).c_str());
    return ExitStatusForScreen(SCREEN_ERROR, *doc_, false);
  }
  if (m_bAppStillRunning) {
    Report(std::string(kAppRunningText));
    if (!doc_->ErrorDetail().empty()) Report(platform::ToDisplayUtf8(doc_->ErrorDetail()));
    return kExitAppRunning;
  }
  if (m_bNoUpdates && doc_->m_bResetPending) {
    Print(platform::ToDisplayUtf8(doc_->Strings().Load(IDS_RESET_PENDING)));
    return kExitResetPending;
  }
  if (m_bNoUpdates) {
    Print(std::string(kNoUpdatesText));
    return kExitUpToDate;
  }
  // The client's own files come first: the next run would update the client itself.
  if (doc_->m_bUpdaterUpdate) Report("The updater itself has an update (it comes first):");
  FillList();
  PrintFiles(true);
  return kExitUpdatesAvailable;
}

int ConsoleFrontEnd::MainScreen() {
  if (autoCheck_ || unattended_) {
    // Cleared before the flow runs, so that a cancelled check comes back to the prompt instead of
    // starting again.
    autoCheck_ = false;
    controller_->RunUpdateFlow();
    // Unattended, a run that comes back to the main screen was cancelled.
    if (screen_ == SCREEN_MAIN && !ended_ && unattended_) return kExitCancelled;
    return -1;
  }
  Print("Press Enter or c to check for updates, q to quit.");
  std::string line;
  if (!ReadChoice(line) || line == "q") return kExitCancelled;
  // Other input does nothing, and Run shows the prompt again.
  if (line.empty() || line == "c") controller_->RunUpdateFlow();
  return -1;
}

int ConsoleFrontEnd::ErrorScreen() {
  Report(platform::ToDisplayUtf8(errorMessage_));
  // What failed, beside the message: for the person at the terminal and for a script's log.
  if (!doc_->ErrorDetail().empty())
    std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(doc_->ErrorDetail()).c_str());
  return OfferRetry(ExitStatusForScreen(SCREEN_ERROR, *doc_, false), &FlowController::OnRetryError);
}

int ConsoleFrontEnd::AppRunningScreen() {
  // Nothing could be installed: a quiet run says so too.
  Report(std::string(kAppRunningText));
  if (!doc_->ErrorDetail().empty()) Report(platform::ToDisplayUtf8(doc_->ErrorDetail()));
  return OfferRetry(kExitAppRunning, &FlowController::OnRetryAppRunning);
}

int ConsoleFrontEnd::OfferRetry(int quitStatus, void (FlowController::*retry)()) {
  if (unattended_) return quitStatus;
  Print(std::string(kRetryOrQuitPrompt));
  std::string line;
  if (!ReadChoice(line) || line == "q") return quitStatus;
  // After any answer but q the run goes on; without r the screen stays the same and is printed
  // again.
  if (line == "r") ((*controller_).*retry)();
  return -1;
}

void ConsoleFrontEnd::PrintFiles(bool always) {
  auto print = [&](const std::string& text) { always ? Report(text) : Print(text); };
  for (size_t i = 0; i < rows_.size(); ++i) {
    const CUpdateGroup& group = *rows_[i].group;
    print(std::to_string(i + 1) + ". [" + (rows_[i].ticked ? "x" : " ") + "] " +
          platform::ToDisplayUtf8(group.m_strLabel) + "  " + GroupSizeText(*doc_, group));
  }
  print(std::string(kTotalSizeLabel) + " " + SelectedSizeText(*doc_));
}

void ConsoleFrontEnd::ReportGroups(const std::vector<const CUpdateGroup*>& groups, bool staged) {
  for (const CUpdateGroup* group : groups)
    Report(std::string(staged ? "Staged: " : "Installed: ") + platform::ToDisplayUtf8(group->m_strLabel) + "  " +
           GroupSizeText(*doc_, *group));
}

// `row` counts from 0 and must be below rows_.size(); the caller checks it.
void ConsoleFrontEnd::Toggle(size_t row) {
  rows_[row].ticked = !rows_[row].ticked;
  for (Row& r : rows_) doc_->SelectGroup(*r.group, r.ticked);
}

int ConsoleFrontEnd::FilesScreen() {
  PrintFiles();
  bool anyTicked = false;
  for (const Row& row : rows_) anyTicked = anyTicked || row.ticked;
  if (unattended_) {
    controller_->OnUpdateButton();
    // OnUpdateButton leaves the screen unchanged when the download is cancelled. Going on would
    // start the same download again, so an unattended run ends here.
    return screen_ == SCREEN_FILES ? kExitCancelled : -1;
  }
  Print(std::string("Number: tick or untick a group, ") + (anyTicked ? "u: update, " : "") + "c: cancel");
  std::string line;
  if (!ReadChoice(line) || line == "c") return kExitCancelled;
  if (line == "u" && anyTicked) {
    controller_->OnUpdateButton();
  } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
    const size_t row = std::stoul(line);
    // With three rows, "3" toggles index 2, while "0" and "4" change nothing. The list is then
    // printed again.
    if (row >= 1 && row <= rows_.size()) Toggle(row - 1);
  }
  return -1;
}

int ConsoleFrontEnd::DoneScreen() {
  const int status = ExitStatusForScreen(SCREEN_DONE, *doc_, offerReset_);
  if (!quiet_) {
    Print(platform::ToDisplayUtf8(result_));
  } else if (doc_->m_bDownloaded) {
    // What this run installed or staged; a staged installation's result says that the
    // reset waits. A result of nothing downloaded (a staged installation of an earlier
    // run that still waits, nothing chosen) is no news: its status says it.
    Report(platform::ToDisplayUtf8(result_));
    std::vector<const CUpdateGroup*> groups;
    for (const Row& row : rows_)
      if (row.ticked) groups.push_back(row.group);
    ReportGroups(groups, offerReset_);
  }
  if (unattended_ || !offerReset_) {
    if (!unattended_) {
      Print("q: quit");
      std::string line;
      ReadChoice(line);
    }
    return status;
  }
  Print("r: reset the device now, q: quit and reset later");
  std::string line;
  if (ReadChoice(line) && line == "r") resetRequested_ = true;
  return status;
}

}  // namespace ui::console
