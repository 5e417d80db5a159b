// A front end as the flow controller sees it: the engine's interface to the screens,
// the indications that workers set, and modal progress dialogs. The graphical and
// the console front ends implement it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "updater/engine/updater_ui.h"

namespace ui {

class CheckDialogWindow : public ICheckDialog {
 public:
  // Runs until the worker ends the dialog or the user cancels (which sets the
  // document's m_bCancel).
  virtual void RunModal() = 0;
};

class DownloadDialogWindow : public IDownloadDialog {
 public:
  virtual void RunModal() = 0;
};

class FrontEnd : public IUpdaterUi {
 public:
  void SetAppStillRunning(int value) override { m_bAppStillRunning = value; }
  void SetNoUpdates(int value) override { m_bNoUpdates = value; }
  void SetDownloadFailed(int value) override { m_bDownloadFailed = value; }

  virtual std::unique_ptr<CheckDialogWindow> CreateCheckDialog() = 0;
  virtual std::unique_ptr<DownloadDialogWindow> CreateDownloadDialog() = 0;
  // Fills the files screen from the document's groups.
  virtual void FillList() = 0;
  // Returns once `done` holds, asking it about every `pollMs` and staying responsive.
  virtual void WaitUntil(const std::function<bool()>& done, int pollMs) = 0;
  // Something a waiter asks about may have changed: a front end that can, asks at once
  // rather than at its next poll. Safe from any thread.
  virtual void Wake() {}

  // The main screen's and the files screen's indications.
  std::atomic<int> m_bAppStillRunning{0};
  std::atomic<int> m_bNoUpdates{0};
  std::atomic<int> m_bDownloadFailed{0};
};

}  // namespace ui
