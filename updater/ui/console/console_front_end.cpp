#include "updater/ui/console/console_front_end.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/text.h"
#include "updater/ui/console/console_dialogs.h"
#include "updater/ui/files_text.h"
#include "updater/ui/ui_texts.h"

namespace ui::console {

namespace {

constexpr int kAutoQuitMs = 2000;

}  // namespace

ConsoleFrontEnd::ConsoleFrontEnd(std::istream& in, std::FILE* out, bool unattended, bool terminal)
    : m_in(in), m_out(out), m_unattended(unattended), m_terminal(terminal) {}

void ConsoleFrontEnd::Attach(CUpdaterDoc& doc) {
  m_doc = &doc;
  m_controller = std::make_unique<FlowController>(doc, *this);
}

void ConsoleFrontEnd::Print(const std::string& text) {
  std::lock_guard lock(m_outputMutex);
  if (m_progressShown) std::fputs("\n", m_out);
  m_progressShown = false;
  std::fputs((text + "\n").c_str(), m_out);
  std::fflush(m_out);
}

void ConsoleFrontEnd::PrintProgress(const std::string& text) {
  std::lock_guard lock(m_outputMutex);
  std::fputs(("\r\033[K" + text).c_str(), m_out);
  m_progressShown = !text.empty();
  std::fflush(m_out);
}

void ConsoleFrontEnd::SetVersionText(const std::u16string&) {}

void ConsoleFrontEnd::SetProductText(const std::u16string& text) { m_productText = text; }

void ConsoleFrontEnd::StartAutoCheckTimer(int) { m_autoCheck = true; }

void ConsoleFrontEnd::ShowMessage(const std::u16string& text) {
  Print(platform::ToDisplayUtf8(text) + (m_unattended ? "" : "  [press Enter]"));
  if (m_unattended) return;
  std::string line;
  std::getline(m_in, line);
}

void ConsoleFrontEnd::BeginInstallNotice() { Print(std::string(kUpgradingText)); }

void ConsoleFrontEnd::EndProgram() { m_ended = true; }

void ConsoleFrontEnd::SwitchScreen(int code) { m_screen = code; }

void ConsoleFrontEnd::SetErrorMessage(const std::u16string& message) { m_errorMessage = message; }

void ConsoleFrontEnd::SetResult(const std::u16string& message, bool offerReset) {
  m_result = message;
  m_offerReset = offerReset;
}

std::unique_ptr<CheckDialogWindow> ConsoleFrontEnd::CreateCheckDialog() { return MakeConsoleCheckDialog(*this); }

std::unique_ptr<DownloadDialogWindow> ConsoleFrontEnd::CreateDownloadDialog() {
  return MakeConsoleDownloadDialog(*this);
}

void ConsoleFrontEnd::WaitUntil(const std::function<bool()>& done, int pollMs) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pollMs, 50)));
}

void ConsoleFrontEnd::FillList() {
  m_doc->ApplySelection();
  m_rows.clear();
  if (m_doc->m_pGroups)
    for (CUpdateGroup& group : *m_doc->m_pGroups)
      if (!group.m_items.IsEmpty()) m_rows.push_back({&group, true});
}

bool ConsoleFrontEnd::ReadChoice(std::string& line) {
  std::fflush(m_out);
  if (!std::getline(m_in, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return true;
}

int ConsoleFrontEnd::Run() {
  // Said once a run: the client restarted after its own update does not repeat it.
  if (!m_trustNotice.empty() && !m_doc->m_bAfterSelfUpdate) Print(platform::ToDisplayUtf8(m_trustNotice));
  Print("Updater: product to update: " + platform::ToDisplayUtf8(m_productText));
  while (!m_ended) {
    int status = -1;
    switch (m_screen) {
      case SCREEN_MAIN: status = MainScreen(); break;
      case SCREEN_ERROR: status = ErrorScreen(); break;
      case SCREEN_FILES: status = FilesScreen(); break;
      case SCREEN_APP_RUNNING: status = AppRunningScreen(); break;
      case SCREEN_DONE: status = DoneScreen(); break;
      case SCREEN_NO_UPDATES: {
        Print(std::string(kNoUpdatesText));
        if (!m_unattended) {
          // Ends by itself after two seconds; Enter ends it at once.
          pollfd input{STDIN_FILENO, POLLIN, 0};
          ::poll(&input, 1, kAutoQuitMs);
        }
        status = ExitStatusForScreen(SCREEN_NO_UPDATES, *m_doc, false);
        break;
      }
      default: status = kExitError; break;
    }
    if (status >= 0) return status;
  }
  return kExitSelfUpdateStarted;
}

int ConsoleFrontEnd::RunCheckOnly() {
  Print("Updater: product to check: " + platform::ToDisplayUtf8(m_productText));
  m_controller->RunCheckOnly();
  if (m_doc->m_bCancel) {
    Print(std::string(kCheckCancelledText));
    return kExitCancelled;
  }
  if (m_doc->m_bError) {
    Print(platform::ToDisplayUtf8(m_doc->m_strError));
    if (!m_doc->ErrorDetail().empty())
      std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(m_doc->ErrorDetail()).c_str());
    return kExitError;
  }
  if (m_bAppStillRunning) {
    Print(std::string(kAppRunningText));
    if (!m_doc->ErrorDetail().empty()) Print(platform::ToDisplayUtf8(m_doc->ErrorDetail()));
    return kExitAppRunning;
  }
  if (m_bNoUpdates) {
    Print(std::string(kNoUpdatesText));
    return kExitUpToDate;
  }
  // The client's own files come first: the next run would update the client itself.
  if (m_doc->m_bUpdaterUpdate) Print("The updater itself has an update (it comes first):");
  FillList();
  PrintFiles();
  return kExitUpdatesAvailable;
}

int ConsoleFrontEnd::MainScreen() {
  if (m_autoCheck || m_unattended) {
    m_autoCheck = false;
    m_controller->RunUpdateFlow();
    // Unattended, a run that comes back to the main screen was cancelled.
    if (m_screen == SCREEN_MAIN && !m_ended && m_unattended) return kExitCancelled;
    return -1;
  }
  Print("Press Enter or c to check for updates, q to quit.");
  std::string line;
  if (!ReadChoice(line) || line == "q") return kExitCancelled;
  if (line.empty() || line == "c") m_controller->RunUpdateFlow();
  return -1;
}

int ConsoleFrontEnd::ErrorScreen() {
  Print(platform::ToDisplayUtf8(m_errorMessage));
  // What failed, beside the message: for the person at the terminal and for a script's log.
  if (!m_doc->ErrorDetail().empty())
    std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(m_doc->ErrorDetail()).c_str());
  return OfferRetry(kExitError, &FlowController::OnRetryError);
}

int ConsoleFrontEnd::AppRunningScreen() {
  Print(std::string(kAppRunningText));
  if (!m_doc->ErrorDetail().empty()) Print(platform::ToDisplayUtf8(m_doc->ErrorDetail()));
  return OfferRetry(kExitAppRunning, &FlowController::OnRetryAppRunning);
}

int ConsoleFrontEnd::OfferRetry(int quitStatus, void (FlowController::*retry)()) {
  if (m_unattended) return quitStatus;
  Print(std::string(kRetryOrQuitPrompt));
  std::string line;
  if (!ReadChoice(line) || line == "q") return quitStatus;
  if (line == "r") ((*m_controller).*retry)();
  return -1;
}

void ConsoleFrontEnd::PrintFiles() {
  for (size_t i = 0; i < m_rows.size(); ++i) {
    const CUpdateGroup& group = *m_rows[i].group;
    Print(std::to_string(i + 1) + ". [" + (m_rows[i].ticked ? "x" : " ") + "] " +
          platform::ToDisplayUtf8(group.m_strLabel) + "  " + GroupSizeText(group));
  }
  Print(std::string(kTotalSizeLabel) + " " + SelectedSizeText(m_doc->m_pGroups.get()));
}

void ConsoleFrontEnd::Toggle(size_t row) {
  m_rows[row].ticked = !m_rows[row].ticked;
  for (Row& r : m_rows) m_doc->SelectGroup(*r.group, r.ticked);
}

int ConsoleFrontEnd::FilesScreen() {
  PrintFiles();
  bool anyTicked = false;
  for (const Row& row : m_rows) anyTicked = anyTicked || row.ticked;
  if (m_unattended) {
    m_controller->OnUpdateButton();
    return m_screen == SCREEN_FILES ? kExitCancelled : -1;
  }
  Print(std::string("Number: tick or untick a group, ") + (anyTicked ? "u: update, " : "") + "c: cancel");
  std::string line;
  if (!ReadChoice(line) || line == "c") return kExitCancelled;
  if (line == "u" && anyTicked) {
    m_controller->OnUpdateButton();
  } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
    const size_t row = std::stoul(line);
    if (row >= 1 && row <= m_rows.size()) Toggle(row - 1);
  }
  return -1;
}

int ConsoleFrontEnd::DoneScreen() {
  Print(platform::ToDisplayUtf8(m_result));
  const int status = ExitStatusForScreen(SCREEN_DONE, *m_doc, m_offerReset);
  if (m_unattended || !m_offerReset) {
    if (!m_unattended) {
      Print("q: quit");
      std::string line;
      ReadChoice(line);
    }
    return status;
  }
  Print("r: reset the device now, q: quit and reset later");
  std::string line;
  if (ReadChoice(line) && line == "r") m_resetRequested = true;
  return status;
}

}  // namespace ui::console
