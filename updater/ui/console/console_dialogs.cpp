// The progress dialogs as text: the check's status lines, and the download's
// progress on one updating line.
#include <csignal>
#include <condition_variable>
#include <mutex>

#include "platform/text.h"
#include "updater/ui/console/console_dialogs.h"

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
        doc.m_bCancel = 1;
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
    m_console.Print("Preparing to check. Please wait.");
  }
  void ShowStatus(const std::u16string& status) override { m_console.Print(platform::ToDisplayUtf8(status)); }
  void End(int result) override { m_wait.End(result); }
  void RunModal() override {
    if (!m_wait.Run(m_console.doc(), 100, [] {})) m_console.Print("Check cancelled.");
  }

 private:
  ConsoleFrontEnd& m_console;
  ModalWait m_wait;
};

class ConsoleDownloadDialog : public DownloadDialogWindow {
 public:
  explicit ConsoleDownloadDialog(ConsoleFrontEnd& console) : m_console(console) {}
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
    m_groupSize = groupSize;
    m_groupDone = groupDone;
  }
  void StopProgressTimer() override { m_timerStopped = true; }
  void End(int result) override { m_wait.End(result); }
  void RunModal() override {
    const bool finished = m_wait.Run(m_console.doc(), 500, [this] { Tick(); });
    Tick();
    if (m_console.terminal()) m_console.PrintProgress("");
    m_console.Print(finished ? "Download finished." : "Download cancelled.");
  }

 private:
  // The percentage of the current group; a group of size 0 shows 100.
  void Tick() {
    if (m_timerStopped) return;
    CUpdaterDoc& doc = m_console.doc();
    if (!m_console.terminal()) return;
    std::string updating, group;
    {
      std::lock_guard lock(m_mutex);
      updating = m_updating, group = m_group;
    }
    if (group.empty()) return;
    if (doc.m_bDownloading && !doc.m_bFileDone) {
      const std::int64_t size = m_groupSize;
      const std::int64_t done = m_groupDone + doc.m_http.BytesRead();
      m_percent = size > 0 ? static_cast<int>(std::min<std::int64_t>(done * 100 / size, 100)) : 100;
    }
    m_console.PrintProgress("Updating " + updating + ", " + group + ": " + std::to_string(m_percent) + "%");
  }

  ConsoleFrontEnd& m_console;
  ModalWait m_wait;
  std::mutex m_mutex;
  std::string m_updating, m_group;
  std::atomic<std::int64_t> m_groupSize{0};
  std::atomic<std::int64_t> m_groupDone{0};
  std::atomic<bool> m_timerStopped{false};
  int m_percent = 0;
};

}  // namespace

std::unique_ptr<CheckDialogWindow> MakeConsoleCheckDialog(ConsoleFrontEnd& console) {
  return std::make_unique<ConsoleCheckDialog>(console);
}

std::unique_ptr<DownloadDialogWindow> MakeConsoleDownloadDialog(ConsoleFrontEnd& console) {
  return std::make_unique<ConsoleDownloadDialog>(console);
}
