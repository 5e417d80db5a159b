// The progress dialogs as text: the check's status lines, and the download's
// progress on one updating line.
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
    std::lock_guard lock(m_mutex);
    if (m_result == 0) m_result = result;
    m_ended.notify_all();
  }
  // Calls tick every interval while waiting; false when the user cancelled.
  template <class Tick>
  bool Run(CUpdaterDoc& doc, int intervalMs, Tick tick) {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    struct sigaction previous {};
    ::sigaction(SIGINT, &action, &previous);
    std::unique_lock lock(m_mutex);
    bool cancelled = false;
    while (m_result == 0) {
      m_ended.wait_for(lock, std::chrono::milliseconds(intervalMs));
      if (g_interrupted) {
        doc.CancelTransfer();
        cancelled = true;
        break;
      }
      lock.unlock();
      tick();
      lock.lock();
    }
    ::sigaction(SIGINT, &previous, nullptr);
    return !cancelled;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ended;
  int m_result = 0;
};

class ConsoleCheckDialog : public CheckDialogWindow {
 public:
  explicit ConsoleCheckDialog(ConsoleFrontEnd& console) : m_console(console) {
    m_console.Print(std::string(kPreparingCheckText) + " " + std::string(kPleaseWaitText));
  }
  void ShowStatus(const std::u16string& status) override { m_console.Print(platform::ToDisplayUtf8(status)); }
  void End(int result) override { m_wait.End(result); }
  void RunModal() override {
    if (!m_wait.Run(m_console.doc(), 100, [] {})) m_console.Print(std::string(kCheckCancelledText));
  }

 private:
  ConsoleFrontEnd& m_console;
  ModalWait m_wait;
};

class ConsoleDownloadDialog : public DownloadDialogWindow {
 public:
  // The selection is made before the dialog and stays as it is while the download runs;
  // the worker may report progress before the dialog's modal run.
  explicit ConsoleDownloadDialog(ConsoleFrontEnd& console) : m_console(console) {
    m_progress.Start(SelectedSize(console.doc().m_pGroups.get()));
  }
  void ShowTexts(const std::u16string& updating, const std::u16string& group) override {
    std::string line;
    {
      std::lock_guard lock(m_mutex);
      if (m_updating == platform::ToDisplayUtf8(updating) && m_group == platform::ToDisplayUtf8(group)) return;
      m_updating = platform::ToDisplayUtf8(updating);
      m_group = platform::ToDisplayUtf8(group);
      line = "Updating " + m_updating + ", download: " + m_group;
    }
    // Without a terminal every new group gets a line of its own.
    if (!m_console.terminal()) m_console.Print(line);
  }
  void SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) override {
    m_progress.SetGroupProgress(groupSize, groupDone);
  }
  void StopProgressTimer() override { m_timerStopped = true; }
  void End(int result) override { m_wait.End(result); }
  void RunModal() override {
    CUpdaterDoc& doc = m_console.doc();
    const bool finished = m_wait.Run(doc, kTickMs, [this] { Tick(false); });
    Tick(true);
    if (m_console.terminal()) m_console.PrintProgress("");
    m_console.Print(!finished ? "Download cancelled." : doc.m_bError ? "Download failed." : "Download finished.");
    if (finished && !doc.m_bError) m_console.Print(m_progress.Summary());
  }

 private:
  static constexpr int kTickMs = 500;
  static constexpr int kTicksPerLine = 6;  // without a terminal: a line every three seconds

  // The whole download: a bar redrawn in place on a terminal, else a line now and then.
  void Tick(bool last) {
    if (m_timerStopped && !last) return;
    CUpdaterDoc& doc = m_console.doc();
    std::string updating;
    {
      std::lock_guard lock(m_mutex);
      updating = m_updating;
    }
    const std::int64_t running = doc.m_bDownloading && !doc.m_bFileDone ? doc.BytesReceived() : 0;
    if (m_console.terminal()) {
      m_console.PrintProgress("Updating " + updating + " " + m_progress.Line(running, 20));
    } else if (!last && ++m_ticks % kTicksPerLine == 0) {
      m_console.Print("Downloaded " + m_progress.Line(running, 0));
    }
  }

  ConsoleFrontEnd& m_console;
  ModalWait m_wait;
  std::mutex m_mutex;  // guards the texts
  std::string m_updating, m_group;
  RunProgress m_progress;
  std::atomic<bool> m_timerStopped{false};
  int m_ticks = 0;
};

}  // namespace

std::unique_ptr<CheckDialogWindow> MakeConsoleCheckDialog(ConsoleFrontEnd& console) {
  return std::make_unique<ConsoleCheckDialog>(console);
}

std::unique_ptr<DownloadDialogWindow> MakeConsoleDownloadDialog(ConsoleFrontEnd& console) {
  return std::make_unique<ConsoleDownloadDialog>(console);
}

}  // namespace ui::console
