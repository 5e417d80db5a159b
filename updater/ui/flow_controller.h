// The flow controller: runs the check and the downloads on worker threads behind
// modal progress dialogs, then reads the document's flags in a fixed order and
// moves to the next screen. One controller serves every front end.
#pragma once

#include <atomic>
#include <thread>

#include "updater/engine/updater_doc.h"
#include "updater/ui/front_end.h"

namespace ui {

class FlowController {
 public:
  FlowController(CUpdaterDoc& doc, FrontEnd& frontEnd);
  FlowController(const FlowController&) = delete;
  FlowController& operator=(const FlowController&) = delete;
  ~FlowController();

  // "Check updates", or the main screen's timer after a self-update.
  void RunUpdateFlow();
  // The check alone, for a script: behind its dialog, with nothing after it (no
  // self-update, no screen); the document's flags and lists tell what it found. The
  // manifest it fetched is removed.
  void RunCheckOnly();
  // "Update" on the files screen.
  void OnUpdateButton();
  // "Retry" on the error screen (back to the files screen after the product's
  // download, else to the main screen) and on the application-running screen.
  void OnRetryError();
  void OnRetryAppRunning();

 private:
  void UpdateTheUpdater();
  void StartWorker(unsigned (*procedure)(void*));
  // Hands the dialog to the document, starts the worker and runs the dialog until the
  // worker ends it or the user cancels.
  template <class Window, class Slot>
  void RunBehindDialog(std::unique_ptr<Window> dialog, Slot& slot, unsigned (*procedure)(void*)) {
    Window* window = dialog.get();
    slot = std::move(dialog);
    StartWorker(procedure);
    window->RunModal();
  }
  // Waits for the last worker, if one still runs (a cancelled check is not waited for
  // when it is cancelled, but before anything new starts).
  void FinishWorker();
  void Pause(int milliseconds);

  CUpdaterDoc& doc_;
  FrontEnd& frontEnd_;
  std::thread worker_;
  std::atomic<bool> workerDone_{true};
  // The files screen holds the product's groups of this check.
  bool productListFilled_ = false;
};

}  // namespace ui
