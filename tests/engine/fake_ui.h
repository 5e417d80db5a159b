// Fakes of the screens and dialogs: they record what the engine asks of them, from
// any thread, and let a test wait for a dialog's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updater/engine/updater_ui.h"

// Records a dialog's ends and lets a test wait for the first.
template <class Dialog>
class FakeDialog : public Dialog {
 public:
  void End(int result) override {
    std::lock_guard lock(mutex_);
    results_.push_back(result);
    ended_.notify_all();
  }
  // The first end's result, once it has come.
  int WaitForEnd() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return !results_.empty(); });
    return results_.front();
  }
  // The same, or none when it has not come within `patience`: a watchdog for a test
  // whose fault would be a run that never ends.
  std::optional<int> WaitForEnd(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, patience, [&] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }

 protected:
  // Shared with the derived fakes, which guard their own records with it. It is not recursive, so
  // a method holding it must not call another that locks.
  std::mutex mutex_;

 private:
  std::condition_variable ended_;
  std::vector<int> results_;
};

class FakeCheckDialog : public FakeDialog<ICheckDialog> {
 public:
  void ShowStatus(const std::u16string& status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  // Returns a copy made under the lock, so a test can walk it while the worker is still adding.
  std::vector<std::u16string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::vector<std::u16string> statuses_;
};

class FakeDownloadDialog : public FakeDialog<IDownloadDialog> {
 public:
  struct Progress {
    std::int64_t size, done;
    // Lets a test compare recorded steps, or whole vectors of them, with expected values.
    bool operator==(const Progress&) const = default;
  };
  void ShowTexts(const std::u16string& updating, const std::u16string& group) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(updating + u" / " + group);
  }
  void SetGroupProgress(std::int64_t groupSize, std::int64_t groupDone) override {
    {
      std::lock_guard lock(mutex_);
      progress_.push_back({groupSize, groupDone});
    }
    if (atGroupProgress) atGroupProgress();
  }
  // Called on the worker at each group progress: a look at the run at that moment. Set
  // before the worker starts.
  std::function<void()> atGroupProgress;
  void StopProgressTimer() override {
    std::lock_guard lock(mutex_);
    timerStopped_ = true;
  }
  std::vector<std::u16string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<Progress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  bool timerStopped() {
    std::lock_guard lock(mutex_);
    return timerStopped_;
  }

 private:
  std::vector<std::u16string> texts_;
  std::vector<Progress> progress_;
  bool timerStopped_ = false;
};

class FakeUi : public IUpdaterUi {
 public:
  void SetVersionText(const std::u16string& text) override { Locked([&] { versionText = text; }); }
  void SetProductText(const std::u16string& text) override { Locked([&] { productText = text; }); }
  void StartAutoCheckTimer(int milliseconds) override { Locked([&] { timers.push_back(milliseconds); }); }
  void SetAppStillRunning(int value) override { Locked([&] { appStillRunning = value; }); }
  void SetNoUpdates(int value) override { Locked([&] { noUpdates = value; }); }
  void SetDownloadFailed(int value) override { Locked([&] { downloadFailed = value; }); }
  void BeginWaitCursor() override { Locked([&] { ++waitDepth, ++waitShown; }); }
  void EndWaitCursor() override { Locked([&] { --waitDepth; }); }
  void ShowMessage(const std::u16string& text) override { Locked([&] { messages.push_back(text); }); }
  void BeginInstallNotice() override { Locked([&] { ++noticeShown; }); }
  void EndInstallNotice() override { Locked([&] { ++noticeClosed; }); }
  void EndProgram() override { Locked([&] { ++programEnded; }); }
  void SwitchScreen(int code) override { Locked([&] { screens.push_back(code); }); }
  void SetErrorMessage(const std::u16string& message) override { Locked([&] { errorMessage = message; }); }
  void SetResult(const std::u16string& message, bool offerReset) override {
    Locked([&] { result = message, resultOffersReset = offerReset; });
  }
  void StartAutoQuit() override { Locked([&] { ++autoQuits; }); }
  void ShowTransferNote(const std::u16string& line) override { Locked([&] { transferNotes.push_back(line); }); }

  // Read these after the worker has ended.
  std::u16string versionText;
  std::u16string productText;
  std::vector<int> timers;
  int appStillRunning = 0;
  int noUpdates = 0;
  int downloadFailed = 0;
  int waitDepth = 0;
  int waitShown = 0;
  std::vector<std::u16string> messages;
  int noticeShown = 0;
  int noticeClosed = 0;
  int programEnded = 0;
  std::vector<int> screens;
  std::u16string errorMessage;
  std::u16string result;
  bool resultOffersReset = false;
  int autoQuits = 0;
  std::vector<std::u16string> transferNotes;

 private:
  // Runs f while holding the mutex, so f must not call another method of this class that locks.
  template <class F>
  void Locked(F f) {
    std::lock_guard lock(mutex_);
    f();
  }
  // Guards only the writes; tests read the public fields without it.
  std::mutex mutex_;
};
