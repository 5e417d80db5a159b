// The progress dialogs as text: the check's status lines, and the download's
// progress on one updating line.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>

#include "platform/text.h"
#include "updater/ui/console/console_dialogs.h"
#include "updater/ui/files_text.h"
#include "updater/ui/progress_text.h"
#include "updater/ui/ui_texts.h"

namespace ui::console {

namespace {

std::atomic<int> g_interrupted{0};

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// Waits until the dialog is ended or the user interrupts (Ctrl+C), which cancels.
class ModalWait {
 public:
  void End(int result) {
    std::lock_guard lock(mutex_);
    if (result_ == 0) result_ = result;
    ended_.notify_all();
  }
  // Calls tick every interval while waiting, and once more at the end; false when the
  // user cancelled.
  template <class Tick>
  bool Run(CUpdaterDoc& doc, int intervalMs, Tick tick) {
    // A signal cannot wake the wait: the interrupt is looked at often, so that the
    // transfers it cancels end within 200 ms of Ctrl+C, whatever the redraw's pace.
    constexpr std::chrono::milliseconds kInterruptPoll{50};
    const std::chrono::milliseconds interval{intervalMs};
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    struct sigaction previous {};
    ::sigaction(SIGINT, &action, &previous);
    std::unique_lock lock(mutex_);
    bool cancelled = false;
    auto nextTick = std::chrono::steady_clock::now() + interval;
    while (result_ == 0) {
      ended_.wait_for(lock, std::min(interval, kInterruptPoll));
      if (g_interrupted) {
        doc.CancelTransfer();
        cancelled = true;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (result_ == 0 && now < nextTick) continue;
      nextTick = now + interval;
      lock.unlock();
      tick();
      lock.lock();
    }
    ::sigaction(SIGINT, &previous, nullptr);
    return !cancelled;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int result_ = 0;
};

class ConsoleCheckDialog : public CheckDialogWindow {
 public:
  explicit ConsoleCheckDialog(ConsoleFrontEnd& console) : console_(console) {
    console_.Print(std::string(kPreparingCheckText) + " " + std::string(kPleaseWaitText));
  }
  void ShowStatus(const std::u16string& status) override { console_.Print(platform::ToDisplayUtf8(status)); }
  void End(int result) override { wait_.End(result); }
  void RunModal() override {
    if (!wait_.Run(console_.doc(), 100, [] {})) console_.Print(std::string(kCheckCancelledText));
  }

 private:
  ConsoleFrontEnd& console_;
  ModalWait wait_;
};

class ConsoleDownloadDialog : public DownloadDialogWindow {
 public:
  // The selection is made before the dialog and stays as it is while the download runs;
  // the worker may report progress before the dialog's modal run.
  explicit ConsoleDownloadDialog(ConsoleFrontEnd& console) : console_(console) {
    progress_.Start(SelectedDownloadTotal(console.doc()));
  }
  void ShowTexts(const std::u16string& updating, const std::u16string& group) override {
    std::string line;
    {
      std::lock_guard lock(mutex_);
      if (updating_ == platform::ToDisplayUtf8(updating) && group_ == platform::ToDisplayUtf8(group)) return;
      updating_ = platform::ToDisplayUtf8(updating);
      group_ = platform::ToDisplayUtf8(group);
      line = "Updating " + updating_ + ", download: " + group_;
    }
    // Without a terminal every new group gets a line of its own.
    if (!console_.terminal()) console_.Print(line);
  }
  void SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) override {
    progress_.SetGroupProgress(groupSize, groupDone);
  }
  void StopProgressTimer() override { timerStopped_ = true; }
  void End(int result) override { wait_.End(result); }
  void RunModal() override {
    CUpdaterDoc& doc = console_.doc();
    const bool finished = wait_.Run(doc, kTickMs, [this] { Tick(false); });
    Tick(true);
    if (console_.terminal()) console_.PrintProgress("");
    console_.Print(!finished ? "Download cancelled." : doc.m_bError ? "Download failed." : "Download finished.");
    if (finished && !doc.m_bError) console_.Print(progress_.Summary(doc.BytesDownloaded()));
  }

 private:
  static constexpr int kTickMs = 500;
  static constexpr int kTicksPerLine = 6;  // without a terminal: a line every three seconds

  // The whole download: a bar redrawn in place on a terminal, else a line now and then.
  void Tick(bool last) {
    if (timerStopped_ && !last) return;
    CUpdaterDoc& doc = console_.doc();
    std::string updating;
    {
      std::lock_guard lock(mutex_);
      updating = updating_;
    }
    const std::int64_t running = doc.m_bDownloading && !doc.m_bFileDone ? doc.BytesReceived() : 0;
    // Every tick is a sample of the rate, whether or not its line is printed.
    if (console_.terminal()) {
      console_.PrintProgress("Updating " + updating + " " + progress_.Line(running, 20));
      return;
    }
    const std::string line = progress_.Line(running, 0);
    if (!last && ++ticks_ % kTicksPerLine == 0) console_.Print("Downloaded " + line);
  }

  ConsoleFrontEnd& console_;
  ModalWait wait_;
  std::mutex mutex_;  // guards the texts
  std::string updating_, group_;
  RunProgress progress_;
  std::atomic<bool> timerStopped_{false};
  int ticks_ = 0;
};

}  // namespace

std::unique_ptr<CheckDialogWindow> MakeConsoleCheckDialog(ConsoleFrontEnd& console) {
  return std::make_unique<ConsoleCheckDialog>(console);
}

std::unique_ptr<DownloadDialogWindow> MakeConsoleDownloadDialog(ConsoleFrontEnd& console) {
  return std::make_unique<ConsoleDownloadDialog>(console);
}

}  // namespace ui::console
