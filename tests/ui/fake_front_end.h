// A front end for tests: screens and messages are recorded; a progress dialog's
// modal run waits for the worker's end, or cancels at once when told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>
#include <mutex>
#include <thread>

#include "updater/engine/updater_doc.h"
#include "updater/ui/front_end.h"

class ModalEnd {
 public:
  void End(int result) {
    std::lock_guard lock(mutex_);
    if (result_ == 0) result_ = result;
    ended_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return result_ != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int result_ = 0;
};

class FakeFrontEnd : public ui::FrontEnd {
 public:
  // Set before a run: the next dialog's Cancel is pressed once this returns (it
  // waits, say, until the server holds the answer the worker waits for).
  std::function<void()> cancelNextDialogAfter;
  // The same for the next download dialog only, when a check dialog comes first.
  std::function<void()> cancelNextDownloadAfter;
  CUpdaterDoc* doc = nullptr;

  // A dialog whose modal run waits for the worker's end, or presses Cancel.
  template <class Window>
  class Modal : public Window {
   public:
    Modal(FakeFrontEnd& owner, std::function<void()> cancel) : owner_(owner), cancel_(std::move(cancel)) {}
    void End(int result) override { end_.End(result); }
    void RunModal() override {
      if (cancel_) {
        cancel_();
        owner_.doc->m_bCancel = 1;
        return;
      }
      end_.Wait();
    }

   private:
    FakeFrontEnd& owner_;
    std::function<void()> cancel_;
    ModalEnd end_;
  };
  class Check : public Modal<ui::CheckDialogWindow> {
   public:
    using Modal::Modal;
    void ShowStatus(const std::u16string&) override {}
  };
  class Download : public Modal<ui::DownloadDialogWindow> {
   public:
    using Modal::Modal;
    void ShowTexts(const std::u16string&, const std::u16string&) override {}
    void SetGroupProgress(std::int64_t, std::int64_t) override {}
    void StopProgressTimer() override {}
  };

  std::unique_ptr<ui::CheckDialogWindow> CreateCheckDialog() override {
    return std::make_unique<Check>(*this, std::exchange(cancelNextDialogAfter, nullptr));
  }
  std::unique_ptr<ui::DownloadDialogWindow> CreateDownloadDialog() override {
    std::function<void()> cancel = std::exchange(cancelNextDownloadAfter, nullptr);
    if (!cancel) cancel = std::exchange(cancelNextDialogAfter, nullptr);
    return std::make_unique<Download>(*this, std::move(cancel));
  }
  void FillList() override { ++filled; }
  void WaitUntil(const std::function<bool()>& done, int) override {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void SetVersionText(const std::u16string&) override {}
  void SetProductText(const std::u16string&) override {}
  void StartAutoCheckTimer(int) override {}
  void BeginWaitCursor() override {}
  void EndWaitCursor() override {}
  void ShowMessage(const std::u16string&) override {}
  void BeginInstallNotice() override {}
  void EndInstallNotice() override {}
  void EndProgram() override { ended = true; }
  void SwitchScreen(int code) override { screen = code; }
  void SetErrorMessage(const std::u16string& message) override { error = message; }
  void SetResult(const std::u16string& message, bool offerReset) override {
    result = message;
    reset = offerReset;
  }
  void StartAutoQuit() override { autoQuit = true; }

  void Reset() {
    screen = SCREEN_MAIN;
    filled = 0;
    ended = autoQuit = reset = false;
    error.clear();
    result.clear();
  }

  int screen = SCREEN_MAIN;
  int filled = 0;
  bool ended = false;
  bool autoQuit = false;
  bool reset = false;
  std::u16string error;
  std::u16string result;
};
